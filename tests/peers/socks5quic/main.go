// socks5quic is a SOCKS5-UDP-over-QUIC server for the client's tests, written
// from the wire description: it accepts QUIC connections with the ALPN
// "socks5-quic-udp", takes each DATAGRAM frame as one SOCKS5 UDP datagram
// (00 00 | FRAG | address | payload, RFC 1928 section 7), relays the payload
// to the address over UDP and sends every reply back as one DATAGRAM frame
// with the reply's source in the header. It prints "LISTEN <port>" once it
// accepts. A datagram it refuses (reserved bytes not zero, FRAG not zero, an
// unknown address type, a name that does not resolve) is logged as
// "FAIL <reason>" and dropped. "-reply-size N" instead answers every datagram
// with a payload of N bytes from the same address, without relaying.
package main

import (
	"context"
	"crypto/tls"
	"encoding/binary"
	"flag"
	"fmt"
	"net"
	"os"
	"strconv"
	"sync"
	"time"

	"github.com/lucas-clemente/quic-go"
)

var (
	replySize = flag.Int("reply-size", 0, "answer each datagram with this many bytes instead of relaying")
	logMu     sync.Mutex
)

func logf(format string, args ...interface{}) {
	logMu.Lock()
	defer logMu.Unlock()
	fmt.Printf(format+"\n", args...)
}

// parse reads the SOCKS5 UDP header; it gives the target and the payload.
func parse(d []byte) (string, []byte, string) {
	if len(d) < 4 {
		return "", nil, "datagram of " + strconv.Itoa(len(d)) + " bytes"
	}
	if d[0] != 0 || d[1] != 0 {
		return "", nil, "reserved bytes not zero"
	}
	if d[2] != 0 {
		return "", nil, "FRAG " + strconv.Itoa(int(d[2]))
	}
	var host string
	rest := d[4:]
	switch d[3] {
	case 1:
		if len(rest) < 6 {
			return "", nil, "short IPv4 address"
		}
		host = net.IP(rest[:4]).String()
		rest = rest[4:]
	case 4:
		if len(rest) < 18 {
			return "", nil, "short IPv6 address"
		}
		host = "[" + net.IP(rest[:16]).String() + "]"
		rest = rest[16:]
	case 3:
		if len(rest) < 1 || len(rest) < 1+int(rest[0])+2 || rest[0] == 0 {
			return "", nil, "short or empty name"
		}
		host = string(rest[1 : 1+int(rest[0])])
		rest = rest[1+int(rest[0]):]
	default:
		return "", nil, "address type " + strconv.Itoa(int(d[3]))
	}
	port := binary.BigEndian.Uint16(rest[:2])
	return net.JoinHostPort(trimBrackets(host), strconv.Itoa(int(port))), rest[2:], ""
}

func trimBrackets(h string) string {
	if len(h) > 1 && h[0] == '[' {
		return h[1 : len(h)-1]
	}
	return h
}

// header builds the SOCKS5 UDP header for a reply from `from`.
func header(from *net.UDPAddr) []byte {
	h := []byte{0, 0, 0}
	if ip4 := from.IP.To4(); ip4 != nil {
		h = append(h, 1)
		h = append(h, ip4...)
	} else {
		h = append(h, 4)
		h = append(h, from.IP.To16()...)
	}
	return binary.BigEndian.AppendUint16(h, uint16(from.Port))
}

func serve(conn quic.Connection) {
	// One UDP socket per QUIC connection, as one association.
	udp, err := net.ListenUDP("udp", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1)})
	if err != nil {
		logf("FAIL udp socket: %v", err)
		return
	}
	defer udp.Close()
	go func() {
		buf := make([]byte, 65536)
		for {
			n, from, err := udp.ReadFromUDP(buf)
			if err != nil {
				return
			}
			if err := conn.SendMessage(append(header(from), buf[:n]...)); err != nil {
				logf("REPLY DROPPED %d bytes: %v", n, err)
			}
		}
	}()
	for {
		d, err := conn.ReceiveMessage()
		if err != nil {
			return
		}
		target, payload, why := parse(d)
		if why != "" {
			logf("FAIL %s", why)
			continue
		}
		logf("DATAGRAM %s %d", target, len(payload))
		if *replySize > 0 {
			addr, _ := net.ResolveUDPAddr("udp", target)
			if addr == nil {
				addr = &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1), Port: 9}
			}
			reply := append(header(addr), make([]byte, *replySize)...)
			if err := conn.SendMessage(reply); err != nil {
				logf("REPLY DROPPED %d bytes: %v", *replySize, err)
			}
			continue
		}
		addr, err := net.ResolveUDPAddr("udp", target)
		if err != nil {
			logf("FAIL resolve %s: %v", target, err)
			continue
		}
		udp.WriteToUDP(payload, addr)
	}
}

func main() {
	addr := flag.String("addr", "127.0.0.1:0", "listen address")
	cert := flag.String("cert", "", "certificate (PEM)")
	key := flag.String("key", "", "private key (PEM)")
	flag.Parse()
	pair, err := tls.LoadX509KeyPair(*cert, *key)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	ln, err := quic.ListenAddr(*addr, &tls.Config{Certificates: []tls.Certificate{pair},
		NextProtos: []string{"socks5-quic-udp"}},
		&quic.Config{EnableDatagrams: true, MaxIdleTimeout: 30 * time.Second})
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	fmt.Printf("LISTEN %d\n", ln.Addr().(*net.UDPAddr).Port)
	for {
		conn, err := ln.Accept(context.Background())
		if err != nil {
			return
		}
		go serve(conn)
	}
}
