// A ShadowTLS server for tests, written from the client's wire description
// alone (Go standard library only). It relays the TLS handshake between the
// client and a real TLS server (-handshake) and, once the client has proved
// itself, carries the data between the client and a line server (-data).
//
// v3: the ClientHello's session id must end in the 4-byte tag of
// HMAC-SHA1(password) over the whole ClientHello with those 4 bytes zero;
// otherwise the connection is relayed to the handshake server untouched (the
// client then sees an ordinary TLS server). Application-data records from the
// handshake server are masked with SHA-256(password, server random) and
// tagged with a running HMAC over the server random and the masked bytes.
// The first client application-data record whose tag is the next tag of the
// client chain (server random, "C", then every data and tag) starts the data
// phase; data to the client is tagged with the server chain ("S").
//
// v2: everything is relayed while an HMAC-SHA1(password) runs over the bytes
// sent to the client; the first client application-data record that starts
// with the first 8 bytes of that HMAC, as it stood after some whole record,
// starts the data phase. Data records carry no tag.
//
// Every field received is checked; a fault prints one "ERROR ..." line and
// ends that connection. It prints "LISTEN <port>" once, and per connection
// "AUTH ok", "AUTH fail" or "DATA ..." lines.
package main

import (
	"bytes"
	"crypto/hmac"
	"crypto/sha1"
	"crypto/sha256"
	"encoding/binary"
	"errors"
	"flag"
	"fmt"
	"hash"
	"io"
	"net"
	"os"
	"sync"
	"time"
)

var (
	version    = flag.String("version", "v3", "v2 or v3")
	password   = flag.String("password", "", "shared password")
	handshake  = flag.String("handshake", "", "host:port of the TLS handshake server")
	dataAddr   = flag.String("data", "", "host:port of the line server the data goes to")
	corruptTag = flag.Int("corrupt-tag", 0, "v3: flip a bit in the tag of this data record to the client (1 = first)")
	chunk      = flag.Int("chunk", 65531, "most data bytes per record sent to the client")
	awaitAfter = flag.Int("await-after-auth", 0, "v2: relay this many more handshake-server records (session tickets) before the data phase")
)

var logMu sync.Mutex

func logf(format string, args ...interface{}) {
	logMu.Lock()
	defer logMu.Unlock()
	fmt.Printf(format+"\n", args...)
}

func readRecord(r io.Reader) ([]byte, error) {
	rec := make([]byte, 5)
	if _, err := io.ReadFull(r, rec); err != nil {
		return nil, err
	}
	n := int(binary.BigEndian.Uint16(rec[3:5]))
	rec = append(rec, make([]byte, n)...)
	if _, err := io.ReadFull(r, rec[5:]); err != nil {
		return nil, err
	}
	return rec, nil
}

func header(typ byte, n int) []byte {
	return []byte{typ, 3, 3, byte(n >> 8), byte(n)}
}

func newMAC(parts ...[]byte) hash.Hash {
	m := hmac.New(sha1.New, []byte(*password))
	for _, p := range parts {
		m.Write(p)
	}
	return m
}

// A chain that records its input so that a candidate tag can be computed
// without committing it.
type chain struct {
	history []byte
	tags    bool
}

func (c *chain) tagFor(data []byte) []byte {
	m := newMAC(c.history, data)
	return m.Sum(nil)[:4]
}

func (c *chain) commit(data, tag []byte) {
	c.history = append(c.history, data...)
	if c.tags {
		c.history = append(c.history, tag...)
	}
}

// A running HMAC over the server random and everything fed since: cheaper
// than a recorded chain for long transfers (tags are committed at once).
type runningChain struct {
	m    hash.Hash
	tags bool
}

func (c *runningChain) next(data []byte) []byte {
	c.m.Write(data)
	tag := c.m.Sum(nil)[:4]
	if c.tags {
		c.m.Write(tag)
	}
	return tag
}

func main() {
	flag.Parse()
	if *password == "" || *handshake == "" || *dataAddr == "" {
		fmt.Fprintln(os.Stderr, "-password, -handshake and -data are required")
		os.Exit(2)
	}
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	logf("LISTEN %d", ln.Addr().(*net.TCPAddr).Port)
	for {
		c, err := ln.Accept()
		if err != nil {
			return
		}
		go func() {
			defer c.Close()
			var err error
			if *version == "v2" {
				err = serveV2(c.(*net.TCPConn))
			} else {
				err = serveV3(c.(*net.TCPConn))
			}
			if err != nil {
				logf("ERROR %v", err)
			}
		}()
	}
}

// ---- v3 ----

func checkClientHello(rec []byte) (bool, error) {
	if rec[0] != 22 || rec[1] != 3 || (rec[2] != 1 && rec[2] != 3) {
		return false, fmt.Errorf("first record is not a handshake record: % x", rec[:5])
	}
	hello := rec[5:]
	if len(hello) < 71 || hello[0] != 1 {
		return false, fmt.Errorf("first record does not hold a ClientHello")
	}
	if int(hello[1])<<16|int(hello[2])<<8|int(hello[3]) != len(hello)-4 {
		return false, fmt.Errorf("ClientHello length %d does not fill its record", len(hello)-4)
	}
	if hello[38] != 32 {
		return false, nil
	}
	zeroed := append([]byte(nil), hello...)
	copy(zeroed[67:71], []byte{0, 0, 0, 0})
	want := newMAC(zeroed).Sum(nil)[:4]
	return hmac.Equal(want, hello[67:71]), nil
}

func serveV3(c *net.TCPConn) error {
	first, err := readRecord(c)
	if err != nil {
		return fmt.Errorf("reading the ClientHello: %v", err)
	}
	authed, err := checkClientHello(first)
	if err != nil {
		return err
	}
	hs, err := net.Dial("tcp", *handshake)
	if err != nil {
		return err
	}
	defer hs.Close()
	if _, err := hs.Write(first); err != nil {
		return err
	}
	if !authed {
		logf("AUTH fail")
		go func() { io.Copy(c, hs); c.CloseWrite() }()
		io.Copy(hs, c)
		return nil
	}
	logf("AUTH ok")

	var mu sync.Mutex // the client's writer, the server random and the switch
	var random []byte
	switched := false
	hsDone := make(chan struct{})
	go func() {
		defer close(hsDone)
		var key []byte
		var tags *runningChain
		for {
			rec, err := readRecord(hs)
			if err != nil {
				return
			}
			mu.Lock()
			if switched {
				mu.Unlock()
				return
			}
			switch {
			case rec[0] == 22 && len(rec) > 5+38 && rec[5] == 2:
				random = append([]byte(nil), rec[5+6:5+38]...)
				k := sha256.Sum256(append([]byte(*password), random...))
				key = k[:]
				tags = &runningChain{m: newMAC(random)}
			case rec[0] == 23 && tags != nil:
				body := append([]byte(nil), rec[5:]...)
				for i := range body {
					body[i] ^= key[i%32]
				}
				tag := tags.next(body)
				rec = append(append(header(23, len(body)+4), tag...), body...)
			}
			_, err = c.Write(rec)
			mu.Unlock()
			if err != nil {
				return
			}
		}
	}()

	var fromClient *chain
	for {
		rec, err := readRecord(c)
		if err != nil {
			return fmt.Errorf("client ended during the handshake: %v", err)
		}
		mu.Lock()
		if fromClient == nil && random != nil {
			fromClient = &chain{history: append(append([]byte(nil), random...), 'C'), tags: true}
		}
		mu.Unlock()
		if rec[0] == 23 && fromClient != nil && len(rec) >= 9 {
			if tag := fromClient.tagFor(rec[9:]); hmac.Equal(tag, rec[5:9]) {
				if rec[1] != 3 || rec[2] != 3 {
					return fmt.Errorf("first data record has version % x", rec[1:3])
				}
				fromClient.commit(rec[9:], tag)
				mu.Lock()
				switched = true
				mu.Unlock()
				hs.Close()
				<-hsDone
				return dataV3(c, random, fromClient, rec[9:])
			}
		}
		if _, err := hs.Write(rec); err != nil {
			return err
		}
	}
}

func dataV3(c *net.TCPConn, random []byte, fromClient *chain, first []byte) error {
	logf("DATA v3")
	backend, err := net.Dial("tcp", *dataAddr)
	if err != nil {
		return err
	}
	defer backend.Close()
	if _, err := backend.Write(first); err != nil {
		return err
	}
	toClient := &runningChain{m: newMAC(random, []byte("S")), tags: true}
	clientChain := &runningChain{m: newMAC(fromClient.history), tags: true}
	done := make(chan error, 1)
	go func() {
		buf := make([]byte, *chunk)
		count := 0
		for {
			n, err := backend.Read(buf)
			if n > 0 {
				count++
				tag := toClient.next(buf[:n])
				if count == *corruptTag {
					tag = append([]byte(nil), tag...)
					tag[0] ^= 1
					logf("CORRUPTED record %d", count)
				}
				rec := append(append(header(23, n+4), tag...), buf[:n]...)
				if _, werr := c.Write(rec); werr != nil {
					done <- nil
					return
				}
			}
			if err != nil {
				c.CloseWrite()
				done <- nil
				return
			}
		}
	}()
	for {
		rec, err := readRecord(c)
		if err == io.EOF {
			backend.(*net.TCPConn).CloseWrite()
			break
		}
		if err != nil {
			return fmt.Errorf("client data: %v", err)
		}
		if rec[0] != 23 || rec[1] != 3 || rec[2] != 3 || len(rec) < 9 {
			return fmt.Errorf("client record % x is not a v3 data record", rec[:5])
		}
		if tag := clientChain.next(rec[9:]); !bytes.Equal(tag, rec[5:9]) {
			return errors.New("client data record with a wrong tag")
		}
		if _, err := backend.Write(rec[9:]); err != nil {
			return err
		}
	}
	return <-done
}

// ---- v2 ----

func serveV2(c *net.TCPConn) error {
	hs, err := net.Dial("tcp", *handshake)
	if err != nil {
		return err
	}
	defer hs.Close()
	var mu sync.Mutex
	mac := newMAC()
	var marks [][]byte // the HMAC's first 8 bytes after each whole record sent
	switched := false
	hsDone := make(chan struct{})
	go func() {
		defer close(hsDone)
		for {
			rec, err := readRecord(hs)
			if err != nil {
				return
			}
			mu.Lock()
			if switched {
				mu.Unlock()
				return
			}
			_, err = c.Write(rec)
			mac.Write(rec)
			marks = append(marks, mac.Sum(nil)[:8])
			mu.Unlock()
			if err != nil {
				return
			}
		}
	}()
	for {
		rec, err := readRecord(c)
		if err != nil {
			return fmt.Errorf("client ended during the handshake: %v", err)
		}
		if rec[0] == 23 && len(rec) >= 13 {
			mu.Lock()
			at := -1
			for i, m := range marks {
				if bytes.Equal(m, rec[5:13]) {
					at = i
				}
			}
			if at >= 0 && *awaitAfter > 0 {
				// Let the handshake server's late records reach the client
				// first: they come after the client's Finished, which went
				// out before this record. Bounded at 10 s.
				for i := 0; i < 2000 && len(marks) < at+1+*awaitAfter; i++ {
					mu.Unlock()
					time.Sleep(5 * time.Millisecond)
					mu.Lock()
				}
			}
			total := len(marks)
			if at >= 0 {
				switched = true
			}
			mu.Unlock()
			if at >= 0 {
				if rec[1] != 3 || rec[2] != 3 {
					return fmt.Errorf("first data record has version % x", rec[1:3])
				}
				hs.Close()
				<-hsDone
				logf("AUTH ok after record %d of %d", at+1, total)
				return dataV2(c, rec[13:])
			}
		}
		if _, err := hs.Write(rec); err != nil {
			return err
		}
	}
}

func dataV2(c *net.TCPConn, first []byte) error {
	logf("DATA v2")
	backend, err := net.Dial("tcp", *dataAddr)
	if err != nil {
		return err
	}
	defer backend.Close()
	if _, err := backend.Write(first); err != nil {
		return err
	}
	done := make(chan error, 1)
	go func() {
		max := *chunk
		if max > 65535 {
			max = 65535
		}
		buf := make([]byte, max)
		for {
			n, err := backend.Read(buf)
			if n > 0 {
				if _, werr := c.Write(append(header(23, n), buf[:n]...)); werr != nil {
					done <- nil
					return
				}
			}
			if err != nil {
				c.CloseWrite()
				done <- nil
				return
			}
		}
	}()
	for {
		rec, err := readRecord(c)
		if err == io.EOF {
			backend.(*net.TCPConn).CloseWrite()
			break
		}
		if err != nil {
			return fmt.Errorf("client data: %v", err)
		}
		if rec[0] != 23 || rec[1] != 3 || rec[2] != 3 {
			return fmt.Errorf("client record % x is not a v2 data record", rec[:5])
		}
		if _, err := backend.Write(rec[5:]); err != nil {
			return err
		}
	}
	return <-done
}
