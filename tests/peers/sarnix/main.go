// sarnix is a multiplexing server for the client's tests: Debian's hashicorp
// yamux behind a wrapper that checks the client's opening handshake and maps
// the frame version byte (0x73 on the wire, 0 for yamux). Every sub-stream the
// client opens is handed to a real server (-target host:port: a VLESS, a
// Shadowsocks or a SOCKS5 server) or echoed (-target echo).
//
// Handshake, as the client writes it once before its first frame:
//
//	salt        32 bytes
//	hop blocks  16 bytes per -route entry: block j decrypts (AES-256, one
//	            block) under BLAKE3 derive_key(identity context,
//	            route[j] || salt) to the first 16 bytes of BLAKE3 of the next
//	            route entry, or of the psk for the last one
//	proof       27 bytes: AES-256-GCM (zero nonce) under BLAKE3
//	            derive_key(proof context, psk || salt) of
//	            [2, unix seconds u64 BE, padding length u16 BE] and its tag
//	padding     as many bytes as the proof says
//
// Every field is checked; a connection that fails a check is closed and
// counted. Behaviours (-behaviour): normal; silent (after the handshake read
// nothing and answer nothing); goaway (a go-away after the first stream the
// client opens on the first session); open (the server opens a stream of its own on each
// session and reports how the client answered it).
//
// With -delay D every byte the server sends reaches the client D later, in
// order (a link with that much latency one way; the client's bytes are not
// held): a stream then moves at most its window per round trip.
//
// Prints "LISTEN <port>" once it accepts connections, then one line per event:
// "HANDSHAKE hops=H padding=P", "BADHANDSHAKE <reason>", "PEERSTREAM refused",
// and "SESSIONEND" once a session that passed the handshake has ended.
package main

import (
	"bufio"
	"crypto/aes"
	"crypto/cipher"
	"crypto/subtle"
	"crypto/tls"
	"encoding/binary"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	"github.com/hashicorp/yamux"
	"lukechampine.com/blake3"
)

var (
	psk         = flag.String("psk", "", "the client's own key")
	route       = flag.String("route", "", "the key chain, comma separated")
	identityCtx = flag.String("identity-context", "", "22-byte context of the hop keys")
	proofCtx    = flag.String("proof-context", "", "19-byte context of the proof key")
	target      = flag.String("target", "echo", "where sub-streams go: host:port or echo")
	listen      = flag.String("listen", "127.0.0.1:0", "listen address")
	certFile    = flag.String("cert", "", "serve TLS with this certificate (and -key)")
	keyFile     = flag.String("key", "", "TLS private key")
	behaviour   = flag.String("behaviour", "normal", "normal | silent | goaway | open")
	maxWindow   = flag.Uint("window", 256*1024, "the server's stream window")
	delay       = flag.Duration("delay", 0, "hold every byte sent to the client this long")
	out         = bufio.NewWriter(os.Stdout)
	outMu       sync.Mutex
	goawayOnce  atomic.Bool
)

func report(format string, args ...interface{}) {
	outMu.Lock()
	defer outMu.Unlock()
	fmt.Fprintf(out, format+"\n", args...)
	out.Flush()
}

func deriveKey(context string, material []byte) []byte {
	key := make([]byte, 32)
	blake3.DeriveKey(key, context, material)
	return key
}

func checkHandshake(r io.Reader) error {
	salt := make([]byte, 32)
	if _, err := io.ReadFull(r, salt); err != nil {
		return fmt.Errorf("salt: %v", err)
	}
	var hops []string
	if *route != "" {
		hops = strings.Split(*route, ",")
	}
	for j, hop := range hops {
		block := make([]byte, 16)
		if _, err := io.ReadFull(r, block); err != nil {
			return fmt.Errorf("hop %d: %v", j, err)
		}
		c, err := aes.NewCipher(deriveKey(*identityCtx, append([]byte(hop), salt...)))
		if err != nil {
			return err
		}
		plain := make([]byte, 16)
		c.Decrypt(plain, block)
		next := *psk
		if j+1 < len(hops) {
			next = hops[j+1]
		}
		want := blake3.Sum256([]byte(next))
		if subtle.ConstantTimeCompare(plain, want[:16]) != 1 {
			return fmt.Errorf("hop %d names another key", j)
		}
	}
	proof := make([]byte, 27)
	if _, err := io.ReadFull(r, proof); err != nil {
		return fmt.Errorf("proof: %v", err)
	}
	c, err := aes.NewCipher(deriveKey(*proofCtx, append([]byte(*psk), salt...)))
	if err != nil {
		return err
	}
	gcm, err := cipher.NewGCM(c)
	if err != nil {
		return err
	}
	plain, err := gcm.Open(nil, make([]byte, 12), proof, nil)
	if err != nil {
		return errors.New("proof does not open")
	}
	if len(plain) != 11 || plain[0] != 2 {
		return fmt.Errorf("proof kind %d", plain[0])
	}
	sent := int64(binary.BigEndian.Uint64(plain[1:9]))
	if d := time.Now().Unix() - sent; d > 120 || d < -120 {
		return fmt.Errorf("proof made %d s away from now", d)
	}
	padding := int(binary.BigEndian.Uint16(plain[9:11]))
	if _, err := io.ReadFull(r, make([]byte, padding)); err != nil {
		return fmt.Errorf("padding of %d: %v", padding, err)
	}
	report("HANDSHAKE hops=%d padding=%d", len(hops), padding)
	return nil
}

// frameMapper rewrites the version byte of every frame head passing through,
// following frame boundaries (a data frame's body follows its head).
type frameMapper struct {
	from, to byte
	head     [12]byte
	have     int    // head bytes seen
	body     uint32 // body bytes still to pass
	err      error
}

func (m *frameMapper) apply(p []byte) error {
	for i := 0; i < len(p); {
		if m.body > 0 {
			n := uint32(len(p) - i)
			if n > m.body {
				n = m.body
			}
			i += int(n)
			m.body -= n
			continue
		}
		if m.have == 0 {
			if p[i] != m.from {
				return fmt.Errorf("frame version %d", p[i])
			}
			p[i] = m.to
		}
		m.head[m.have] = p[i]
		m.have++
		i++
		if m.have == 12 {
			m.have = 0
			if m.head[1] == 0 {
				m.body = binary.BigEndian.Uint32(m.head[8:12])
			}
		}
	}
	return nil
}

type mappedConn struct {
	net.Conn
	r        io.Reader
	in, outM frameMapper
	wmu      sync.Mutex
	// A data frame's head, held back so that it goes out in one write with
	// its body (yamux writes the two separately).
	held []byte
}

func (c *mappedConn) Read(p []byte) (int, error) {
	n, err := c.r.Read(p)
	if n > 0 {
		if e := c.in.apply(p[:n]); e != nil {
			report("BADFRAME %v", e)
			c.Conn.Close()
			return 0, e
		}
	}
	return n, err
}

// Write maps the version byte of the frame heads in p. Only heads are
// changed, so a body passes without a copy; a lone data head waits for its
// body and both go out in one write.
func (c *mappedConn) Write(p []byte) (int, error) {
	c.wmu.Lock()
	defer c.wmu.Unlock()
	atHead := c.outM.body == 0 && c.outM.have == 0
	if atHead && len(p) == 12 && p[1] == 0 && binary.BigEndian.Uint32(p[8:12]) > 0 && c.held == nil {
		head := append([]byte(nil), p...)
		if err := c.outM.apply(head); err != nil {
			return 0, err
		}
		c.held = head
		return len(p), nil
	}
	if c.outM.body > 0 && uint32(len(p)) <= c.outM.body && c.outM.have == 0 {
		// Body bytes only: nothing to map.
		c.outM.body -= uint32(len(p))
		bufs := net.Buffers{p}
		if c.held != nil {
			bufs = net.Buffers{c.held, p}
			c.held = nil
		}
		if _, err := bufs.WriteTo(c.Conn); err != nil {
			return 0, err
		}
		return len(p), nil
	}
	buf := append([]byte(nil), p...)
	if err := c.outM.apply(buf); err != nil {
		return 0, err
	}
	if c.held != nil {
		buf = append(c.held, buf...)
		c.held = nil
	}
	if _, err := c.Conn.Write(buf); err != nil {
		return 0, err
	}
	return len(p), nil
}

// delayedConn holds every write for a fixed time before it goes out, in order.
// Write copies the bytes and returns at once; one goroutine sends them when
// they are due. What waits is bounded by the client's stream windows.
type delayedConn struct {
	net.Conn
	by      time.Duration
	mu      sync.Mutex
	cond    *sync.Cond
	queue   []delayedWrite
	err     error
	closing bool
}

type delayedWrite struct {
	due time.Time
	b   []byte
}

func newDelayedConn(c net.Conn, by time.Duration) *delayedConn {
	d := &delayedConn{Conn: c, by: by}
	d.cond = sync.NewCond(&d.mu)
	go d.run()
	return d
}

func (d *delayedConn) Write(p []byte) (int, error) {
	d.mu.Lock()
	defer d.mu.Unlock()
	if d.err != nil {
		return 0, d.err
	}
	d.queue = append(d.queue, delayedWrite{time.Now().Add(d.by), append([]byte(nil), p...)})
	d.cond.Signal()
	return len(p), nil
}

func (d *delayedConn) Close() error {
	d.mu.Lock()
	d.closing = true
	d.cond.Signal()
	d.mu.Unlock()
	return d.Conn.Close()
}

func (d *delayedConn) run() {
	for {
		d.mu.Lock()
		for len(d.queue) == 0 && !d.closing {
			d.cond.Wait()
		}
		if d.closing {
			d.mu.Unlock()
			return
		}
		w := d.queue[0]
		d.queue[0] = delayedWrite{}
		d.queue = d.queue[1:]
		d.mu.Unlock()
		time.Sleep(time.Until(w.due))
		if _, err := d.Conn.Write(w.b); err != nil {
			d.mu.Lock()
			d.err = err
			d.queue = nil
			d.mu.Unlock()
			return
		}
	}
}

// Hide ReadFrom and WriteTo, so that io.CopyBuffer uses its buffer.
type onlyWriter struct{ io.Writer }
type onlyReader struct{ io.Reader }

// copyOverlapped copies src to dst in large pieces, reading the next piece
// while the last one is written. Large writes make large frames, and each frame
// a stream writes waits for the session's one writer goroutine: reading only
// after that wait would leave the stream idle for it. A second buffer is made
// only when the writer falls behind, so a quiet stream holds one.
func copyOverlapped(dst io.Writer, src io.Reader) {
	const size, depth = 256 * 1024, 3
	free := make(chan []byte, depth)
	full := make(chan []byte, depth)
	done := make(chan struct{})
	go func() {
		defer close(full)
		made := 0
		for {
			var b []byte
			select {
			case b = <-free:
			default:
				if made < depth {
					b = make([]byte, size)
					made++
				} else {
					select {
					case b = <-free:
					case <-done:
						return
					}
				}
			}
			n, err := src.Read(b)
			if n > 0 {
				select {
				case full <- b[:n]:
				case <-done:
					return
				}
			}
			if err != nil {
				return
			}
		}
	}()
	defer close(done)
	for b := range full {
		if _, err := dst.Write(b); err != nil {
			return
		}
		free <- b[:cap(b)]
	}
}

func pipe(a, b net.Conn) {
	var wg sync.WaitGroup
	half := func(dst, src net.Conn) {
		defer wg.Done()
		copyOverlapped(onlyWriter{dst}, onlyReader{src})
		if cw, ok := dst.(interface{ CloseWrite() error }); ok {
			cw.CloseWrite()
		} else {
			dst.Close()
		}
	}
	wg.Add(2)
	go half(a, b)
	go half(b, a)
	wg.Wait()
	a.Close()
	b.Close()
}

func serveStream(s net.Conn) {
	if *target == "echo" {
		io.Copy(s, s)
		s.Close()
		return
	}
	up, err := net.Dial("tcp", *target)
	if err != nil {
		report("TARGET %v", err)
		s.Close()
		return
	}
	pipe(s, up)
}

// yamux streams close both ways on Close; a half-close is a FIN, which
// yamux's Close sends. Wrap so that pipe can half-close a sub-stream.
type streamHalf struct{ *yamux.Stream }

func (s streamHalf) CloseWrite() error { return s.Stream.Close() }

func serve(conn net.Conn) {
	defer conn.Close()
	br := bufio.NewReaderSize(conn, 64*1024)
	conn.SetReadDeadline(time.Now().Add(10 * time.Second))
	if err := checkHandshake(br); err != nil {
		report("BADHANDSHAKE %v", err)
		return
	}
	conn.SetReadDeadline(time.Time{})
	if *behaviour == "silent" {
		io.Copy(io.Discard, io.LimitReader(br, 0))
		time.Sleep(time.Hour)
		return
	}
	var toClient net.Conn = conn
	if *delay > 0 {
		toClient = newDelayedConn(conn, *delay)
	}
	mc := &mappedConn{Conn: toClient, r: br, in: frameMapper{from: 0x73, to: 0}, outM: frameMapper{from: 0, to: 0x73}}
	cfg := yamux.DefaultConfig()
	cfg.MaxStreamWindowSize = uint32(*maxWindow)
	cfg.LogOutput = io.Discard
	cfg.EnableKeepAlive = false
	session, err := yamux.Server(mc, cfg)
	if err != nil {
		report("SESSION %v", err)
		return
	}
	defer session.Close()
	if *behaviour == "open" {
		go func() {
			s, err := session.OpenStream()
			if err != nil {
				return
			}
			s.Write([]byte("hello"))
			_, err = s.Read(make([]byte, 1))
			if err != nil {
				report("PEERSTREAM refused")
			}
		}()
	}
	for first := true; ; first = false {
		s, err := session.AcceptStream()
		if err != nil {
			report("SESSIONEND")
			return
		}
		go serveStream(streamHalf{s})
		if first && *behaviour == "goaway" && goawayOnce.CompareAndSwap(false, true) {
			session.GoAway()
		}
	}
}

func main() {
	flag.Parse()
	if len(*identityCtx) != 22 || len(*proofCtx) != 19 {
		fmt.Fprintln(os.Stderr, "contexts must be 22 and 19 bytes")
		os.Exit(2)
	}
	var ln net.Listener
	var err error
	if *certFile != "" {
		cert, e := tls.LoadX509KeyPair(*certFile, *keyFile)
		if e != nil {
			fmt.Fprintln(os.Stderr, e)
			os.Exit(1)
		}
		ln, err = tls.Listen("tcp", *listen, &tls.Config{Certificates: []tls.Certificate{cert}})
	} else {
		ln, err = net.Listen("tcp", *listen)
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	report("LISTEN %d", ln.Addr().(*net.TCPAddr).Port)
	for {
		c, err := ln.Accept()
		if err != nil {
			return
		}
		go serve(c)
	}
}
