// xhttp is an XHTTP server for the transport's tests. It serves HTTP/2 over
// TLS ("h2" by ALPN) when given a certificate, plain HTTP/2 with prior
// knowledge otherwise, and prints "LISTEN <port>" once it accepts.
//
// Requests under the path prefix (-path, with its slashes):
//
//	POST {prefix}                   stream-one: the request body is the upload, the response body the download
//	GET  {prefix}{session}          the download of a stream-up or packet-up stream
//	POST {prefix}{session}          the upload of a stream-up stream
//	POST {prefix}{session}/{seq}    one numbered upload packet of a packet-up stream
//
// Every request must carry a valid x-zv-sig (base64 of a 32-byte salt and the
// 27-byte proof: AES-256-GCM under BLAKE3 derive_key(context, psk || salt) of
// [2, unix seconds u64 BE, 0 u16 BE] with a zero nonce), a Referer
// https://{host}{prefix}?x_padding=XXX... within the padding range, and the
// browser headers of the default profile. Streaming POSTs carry
// content-type application/grpc; GETs and packets carry none. The session id is
// a UUID version 4 text; packets are numbered 0, 1, 2, ... without gaps and
// are put back in order here. A failed check answers 400 and logs a line
// "FAIL <reason>".
//
// With -h3 it serves HTTP/3 over QUIC (quic-go) on the UDP port instead, and
// -max-streams limits the request streams a connection may have open at once.
//
// The joined stream is echoed back, or with -forward piped to a TCP server.
// -get-status / -post-status answer every GET / POST with that status instead.
// -raw serves plain HTTP/2 frames by hand: "rst-noerror" and "rst-cancel"
// answer each request with a 200 head, the data "hello" and a RST_STREAM of
// that code; "goaway=N" echoes stream-one bodies and sends GOAWAY with the
// head of the N-th request of each connection.
package main

import (
	"bufio"
	"bytes"
	"crypto/aes"
	"crypto/cipher"
	"crypto/tls"
	"encoding/base64"
	"encoding/binary"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"regexp"
	"strconv"
	"strings"
	"sync"
	"time"

	"github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/http3"
	"golang.org/x/net/http2"
	"golang.org/x/net/http2/h2c"
	"golang.org/x/net/http2/hpack"
	"lukechampine.com/blake3"
)

var (
	prefix     = flag.String("path", "/p/", "path prefix, with leading and trailing slash")
	psk        = flag.String("psk", "", "pre-shared key of the signature")
	context    = flag.String("context", "", "key derivation context of the signature")
	padMin     = flag.Int("pad-min", 100, "shortest Referer padding")
	padMax     = flag.Int("pad-max", 1000, "longest Referer padding")
	maxPost    = flag.Int("max-post", 1000000, "largest packet body")
	forward    = flag.String("forward", "", "TCP server to pipe joined streams to (echo without)")
	getStatus  = flag.Int("get-status", 0, "answer every GET with this status")
	postStatus = flag.Int("post-status", 0, "answer every POST with this status")
	raw        = flag.String("raw", "", "rst-noerror | rst-cancel | goaway=N")
	useH3      = flag.Bool("h3", false, "serve HTTP/3 over QUIC instead of HTTP/2")
	maxStreams = flag.Int64("max-streams", 100, "HTTP/3: request streams open at once per connection")
	logMu      sync.Mutex
)

func logf(format string, args ...interface{}) {
	logMu.Lock()
	defer logMu.Unlock()
	fmt.Printf(format+"\n", args...)
}

var uuidRe = regexp.MustCompile(`^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$`)

func verifySig(v string) string {
	if len(v) != 80 {
		return "signature length " + strconv.Itoa(len(v))
	}
	raw, err := base64.StdEncoding.DecodeString(v)
	if err != nil || len(raw) != 59 {
		return "signature not base64 of 59 bytes"
	}
	salt, proof := raw[:32], raw[32:]
	key := make([]byte, 32)
	blake3.DeriveKey(key, *context, append([]byte(*psk), salt...))
	block, _ := aes.NewCipher(key)
	gcm, _ := cipher.NewGCM(block)
	plain, err := gcm.Open(nil, make([]byte, 12), proof, nil)
	if err != nil {
		return "signature does not open"
	}
	if len(plain) != 11 || plain[0] != 2 || plain[9] != 0 || plain[10] != 0 {
		return "signature plaintext malformed"
	}
	at := int64(binary.BigEndian.Uint64(plain[1:9]))
	if d := time.Now().Unix() - at; d < -30 || d > 30 {
		return "signature time off by " + strconv.FormatInt(d, 10) + " s"
	}
	return ""
}

func checkHeaders(r *http.Request, streaming bool) string {
	if *useH3 && r.ProtoMajor != 3 {
		return "not HTTP/3"
	}
	if !*useH3 && r.ProtoMajor != 2 {
		return "not HTTP/2"
	}
	if why := verifySig(r.Header.Get("x-zv-sig")); why != "" {
		return why
	}
	ref := r.Header.Get("referer")
	want := "https://" + r.Host + *prefix + "?x_padding="
	if !strings.HasPrefix(ref, want) {
		return "referer " + ref
	}
	pad := ref[len(want):]
	if strings.Trim(pad, "X") != "" || len(pad) < *padMin || len(pad) > *padMax {
		return "referer padding of " + strconv.Itoa(len(pad))
	}
	if !strings.HasPrefix(r.Header.Get("user-agent"), "Mozilla/5.0 ") ||
		r.Header.Get("sec-fetch-mode") != "cors" || r.Header.Get("sec-fetch-site") != "same-origin" ||
		r.Header.Get("accept") != "*/*" {
		return "browser headers missing"
	}
	ct := r.Header.Get("content-type")
	if streaming && ct != "application/grpc" {
		return "streaming POST content-type " + ct
	}
	if !streaming && ct != "" {
		return "content-type " + ct + " on " + r.Method
	}
	return ""
}

type session struct {
	mu       sync.Mutex
	hasGet   chan struct{}
	upR      *io.PipeReader
	upW      *io.PipeWriter
	next     uint64
	pending  map[uint64][]byte
	upClosed bool
}

var (
	sessMu   sync.Mutex
	sessions = map[string]*session{}
)

func getSession(id string) *session {
	sessMu.Lock()
	defer sessMu.Unlock()
	s := sessions[id]
	if s == nil {
		r, w := io.Pipe()
		s = &session{hasGet: make(chan struct{}), upR: r, upW: w, pending: map[uint64][]byte{}}
		sessions[id] = s
	}
	return s
}

func flushWriter(w http.ResponseWriter) io.Writer {
	return writerFunc(func(p []byte) (int, error) {
		n, err := w.Write(p)
		w.(http.Flusher).Flush()
		return n, err
	})
}

type writerFunc func([]byte) (int, error)

func (f writerFunc) Write(p []byte) (int, error) { return f(p) }

// Runs the joined stream: upload from up, download to down; returns when the
// download has ended.
func serve(up io.Reader, down io.Writer) {
	if *forward == "" {
		buf := make([]byte, 64*1024)
		for {
			n, err := up.Read(buf)
			if n > 0 {
				if _, werr := down.Write(buf[:n]); werr != nil {
					return
				}
			}
			if err != nil {
				return
			}
		}
	}
	c, err := net.Dial("tcp", *forward)
	if err != nil {
		logf("FAIL forward dial: %v", err)
		return
	}
	defer c.Close()
	go func() {
		io.Copy(c, up)
		c.(*net.TCPConn).CloseWrite()
	}()
	io.Copy(down, c)
}

func fail(w http.ResponseWriter, why string) {
	logf("FAIL %s", why)
	w.WriteHeader(http.StatusBadRequest)
	io.WriteString(w, why)
}

func handle(w http.ResponseWriter, r *http.Request) {
	p := r.URL.Path
	if !strings.HasPrefix(p, *prefix) {
		fail(w, "path "+p)
		return
	}
	rest := strings.Split(p[len(*prefix):], "/")
	if r.Method == http.MethodGet && *getStatus != 0 {
		w.WriteHeader(*getStatus)
		return
	}
	if r.Method == http.MethodPost && *postStatus != 0 {
		w.WriteHeader(*postStatus)
		return
	}
	switch {
	case r.Method == http.MethodPost && len(rest) == 1 && rest[0] == "":
		if why := checkHeaders(r, true); why != "" {
			fail(w, why)
			return
		}
		logf("REQ stream-one")
		w.WriteHeader(200)
		w.(http.Flusher).Flush()
		serve(r.Body, flushWriter(w))
	case len(rest) == 1 && r.Method == http.MethodGet:
		if !uuidRe.MatchString(rest[0]) {
			fail(w, "session id "+rest[0])
			return
		}
		if why := checkHeaders(r, false); why != "" {
			fail(w, why)
			return
		}
		s := getSession(rest[0])
		logf("REQ GET %s", rest[0])
		close(s.hasGet)
		w.WriteHeader(200)
		w.(http.Flusher).Flush()
		serve(s.upR, flushWriter(w))
	case len(rest) == 1 && r.Method == http.MethodPost:
		s, why := postSession(r, rest[0], true)
		if why != "" {
			fail(w, why)
			return
		}
		logf("REQ POST %s", rest[0])
		io.Copy(s.upW, r.Body)
		s.upW.Close()
		w.WriteHeader(200)
	case len(rest) == 2 && r.Method == http.MethodPost:
		s, why := postSession(r, rest[0], false)
		if why != "" {
			fail(w, why)
			return
		}
		seq, err := strconv.ParseUint(rest[1], 10, 64)
		if err != nil || strconv.FormatUint(seq, 10) != rest[1] {
			fail(w, "sequence number "+rest[1])
			return
		}
		body, err := io.ReadAll(io.LimitReader(r.Body, int64(*maxPost)+1))
		if err != nil || len(body) == 0 || len(body) > *maxPost {
			fail(w, "packet body of "+strconv.Itoa(len(body))+" bytes")
			return
		}
		logf("REQ PACKET %s %d %d", rest[0], seq, len(body))
		s.mu.Lock()
		if _, dup := s.pending[seq]; dup || seq < s.next {
			s.mu.Unlock()
			fail(w, "sequence number "+rest[1]+" twice")
			return
		}
		s.pending[seq] = body
		for {
			b, ok := s.pending[s.next]
			if !ok {
				break
			}
			delete(s.pending, s.next)
			s.next++
			s.upW.Write(b)
		}
		s.mu.Unlock()
		w.WriteHeader(200)
	default:
		fail(w, r.Method+" "+p)
	}
}

// The session of an upload: its GET must come first (on another connection
// it may arrive a moment later, so a short wait is allowed).
func postSession(r *http.Request, id string, streaming bool) (*session, string) {
	if !uuidRe.MatchString(id) {
		return nil, "session id " + id
	}
	if why := checkHeaders(r, streaming); why != "" {
		return nil, why
	}
	s := getSession(id)
	select {
	case <-s.hasGet:
		return s, ""
	case <-time.After(5 * time.Second):
		return nil, "POST without a GET for session " + id
	}
}

// ---- hand-written frames ----

func serveRaw(c net.Conn) {
	defer c.Close()
	br := bufio.NewReader(c)
	preface := make([]byte, len(http2.ClientPreface))
	if _, err := io.ReadFull(br, preface); err != nil || string(preface) != http2.ClientPreface {
		logf("FAIL raw preface")
		return
	}
	var wmu sync.Mutex
	fr := http2.NewFramer(c, br)
	fr.ReadMetaHeaders = hpack.NewDecoder(4096, nil)
	fr.WriteSettings()
	var hbuf bytes.Buffer
	enc := hpack.NewEncoder(&hbuf)
	head := func(id uint32) {
		hbuf.Reset()
		enc.WriteField(hpack.HeaderField{Name: ":status", Value: "200"})
		fr.WriteHeaders(http2.HeadersFrameParam{StreamID: id, BlockFragment: hbuf.Bytes(), EndHeaders: true})
	}
	goawayAfter := 0
	if strings.HasPrefix(*raw, "goaway=") {
		goawayAfter, _ = strconv.Atoi((*raw)[7:])
	}
	requests := 0
	open := map[uint32]bool{}
	goneAway := false
	for {
		f, err := fr.ReadFrame()
		if err != nil {
			return
		}
		wmu.Lock()
		switch f := f.(type) {
		case *http2.SettingsFrame:
			if !f.IsAck() {
				fr.WriteSettingsAck()
			}
		case *http2.PingFrame:
			if !f.IsAck() {
				fr.WritePing(true, f.Data)
			}
		case *http2.MetaHeadersFrame:
			requests++
			id := f.StreamID
			switch *raw {
			case "rst-noerror", "rst-cancel":
				head(id)
				fr.WriteData(id, false, []byte("hello"))
				code := http2.ErrCodeNo
				if *raw == "rst-cancel" {
					code = http2.ErrCodeCancel
				}
				fr.WriteRSTStream(id, code)
			default:
				head(id)
				open[id] = true
				if requests == goawayAfter {
					fr.WriteGoAway(id, http2.ErrCodeNo, nil)
					goneAway = true
				}
				if f.StreamEnded() {
					fr.WriteData(id, true, nil)
					delete(open, id)
				}
			}
		case *http2.DataFrame:
			id := f.StreamID
			if n := len(f.Data()); n > 0 {
				fr.WriteWindowUpdate(0, uint32(n))
				fr.WriteWindowUpdate(id, uint32(n))
				if open[id] {
					fr.WriteData(id, false, f.Data())
				}
			}
			if f.StreamEnded() && open[id] {
				fr.WriteData(id, true, nil)
				delete(open, id)
			}
		case *http2.RSTStreamFrame:
			delete(open, f.StreamID)
		}
		done := goneAway && len(open) == 0
		wmu.Unlock()
		if done {
			time.Sleep(100 * time.Millisecond)
			return
		}
	}
}

func main() {
	addr := flag.String("addr", "127.0.0.1:0", "listen address")
	cert := flag.String("cert", "", "certificate (PEM); plain h2c without it")
	key := flag.String("key", "", "private key (PEM)")
	flag.Parse()

	if *useH3 {
		serveH3(*addr, *cert, *key)
		return
	}
	ln, err := net.Listen("tcp", *addr)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	fmt.Printf("LISTEN %d\n", ln.Addr().(*net.TCPAddr).Port)
	if *raw != "" {
		for {
			c, err := ln.Accept()
			if err != nil {
				return
			}
			go serveRaw(c)
		}
	}
	h2s := &http2.Server{}
	srv := &http.Server{Handler: http.HandlerFunc(handle)}
	if *cert != "" {
		pair, err := tls.LoadX509KeyPair(*cert, *key)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		srv.TLSConfig = &tls.Config{Certificates: []tls.Certificate{pair}, NextProtos: []string{"h2"}}
		http2.ConfigureServer(srv, h2s)
		srv.ServeTLS(ln, "", "")
		return
	}
	srv.Handler = h2c.NewHandler(srv.Handler, h2s)
	srv.Serve(ln)
}

func serveH3(addr, cert, key string) {
	pair, err := tls.LoadX509KeyPair(cert, key)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	udp, err := net.ListenPacket("udp", addr)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	fmt.Printf("LISTEN %d\n", udp.LocalAddr().(*net.UDPAddr).Port)
	srv := &http3.Server{
		Handler:    http.HandlerFunc(handle),
		TLSConfig:  &tls.Config{Certificates: []tls.Certificate{pair}, NextProtos: []string{"h3"}},
		QuicConfig: &quic.Config{MaxIncomingStreams: *maxStreams, MaxIdleTimeout: 30 * time.Second},
	}
	if err := srv.Serve(udp); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}
