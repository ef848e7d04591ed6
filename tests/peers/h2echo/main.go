// h2echo is an HTTP/2 server for the client's tests, built on Go's own HTTP/2
// implementation (golang.org/x/net/http2). It serves TLS ("h2" by ALPN) when
// given a certificate and plain HTTP/2 with prior knowledge otherwise, and
// prints "LISTEN <port>" once it accepts connections.
//
// Routes:
//
//	POST|PUT /echo          streams the request body back as it arrives
//	GET /hold?ms=N          sends "first", waits N ms, sends "last"
//	GET /goaway             answers, then shuts the server down gracefully (GOAWAY)
//	GET /never              never answers; counts requests cancelled by the client
//	GET /stats              "cancelled=N"
//	GET /bigheader?n=N      a response header field of N bytes
//	GET /status?code=N      an empty response with that status
//	GET /trailers           a body and a trailer field
//	GET /bytes?n=N          N bytes (byte i is i*7 mod 251), for throughput figures
//
// Every request must be HTTP/2 with a host and "x-test: zorvik"; otherwise the
// answer is 400 with the reason as its body.
package main

import (
	"context"
	"crypto/tls"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"strconv"
	"strings"
	"sync/atomic"
	"time"

	"golang.org/x/net/http2"
	"golang.org/x/net/http2/h2c"
)

var (
	cancelled int64
)

func check(w http.ResponseWriter, r *http.Request, methods ...string) bool {
	reason := ""
	switch {
	case r.ProtoMajor != 2:
		reason = "not HTTP/2: " + r.Proto
	case r.Host == "":
		reason = "no authority"
	case r.Header.Get("x-test") != "zorvik":
		reason = "x-test header missing"
	}
	if reason == "" {
		ok := false
		for _, m := range methods {
			if r.Method == m {
				ok = true
			}
		}
		if !ok {
			reason = "unexpected method " + r.Method
		}
	}
	if reason != "" {
		w.WriteHeader(http.StatusBadRequest)
		io.WriteString(w, reason)
		return false
	}
	return true
}

func main() {
	addr := flag.String("addr", "127.0.0.1:0", "listen address")
	cert := flag.String("cert", "", "certificate (PEM); plain h2c without it")
	key := flag.String("key", "", "private key (PEM)")
	flag.Parse()

	srv := &http.Server{}
	h2s := &http2.Server{}
	mux := http.NewServeMux()

	mux.HandleFunc("/echo", func(w http.ResponseWriter, r *http.Request) {
		if !check(w, r, "POST", "PUT") {
			return
		}
		w.Header().Set("x-echo-method", r.Method)
		w.WriteHeader(http.StatusOK)
		fl := w.(http.Flusher)
		fl.Flush()
		buf := make([]byte, 32*1024)
		for {
			n, err := r.Body.Read(buf)
			if n > 0 {
				if _, werr := w.Write(buf[:n]); werr != nil {
					return
				}
				fl.Flush()
			}
			if err != nil {
				return
			}
		}
	})
	mux.HandleFunc("/hold", func(w http.ResponseWriter, r *http.Request) {
		if !check(w, r, "GET") {
			return
		}
		ms, _ := strconv.Atoi(r.URL.Query().Get("ms"))
		io.WriteString(w, "first")
		w.(http.Flusher).Flush()
		select {
		case <-time.After(time.Duration(ms) * time.Millisecond):
			io.WriteString(w, "last")
		case <-r.Context().Done():
		}
	})
	mux.HandleFunc("/goaway", func(w http.ResponseWriter, r *http.Request) {
		if !check(w, r, "GET") {
			return
		}
		io.WriteString(w, "bye")
		go func() {
			time.Sleep(50 * time.Millisecond)
			ctx, cancel := context.WithTimeout(context.Background(), 20*time.Second)
			defer cancel()
			srv.Shutdown(ctx)
		}()
	})
	mux.HandleFunc("/never", func(w http.ResponseWriter, r *http.Request) {
		if !check(w, r, "GET", "POST") {
			return
		}
		select {
		case <-r.Context().Done():
			atomic.AddInt64(&cancelled, 1)
		case <-time.After(60 * time.Second):
		}
	})
	mux.HandleFunc("/stats", func(w http.ResponseWriter, r *http.Request) {
		if !check(w, r, "GET") {
			return
		}
		fmt.Fprintf(w, "cancelled=%d", atomic.LoadInt64(&cancelled))
	})
	mux.HandleFunc("/bigheader", func(w http.ResponseWriter, r *http.Request) {
		if !check(w, r, "GET") {
			return
		}
		n, _ := strconv.Atoi(r.URL.Query().Get("n"))
		w.Header().Set("x-big", strings.Repeat("b", n))
		io.WriteString(w, "ok")
	})
	mux.HandleFunc("/status", func(w http.ResponseWriter, r *http.Request) {
		if !check(w, r, "GET") {
			return
		}
		code, err := strconv.Atoi(r.URL.Query().Get("code"))
		if err != nil || code < 200 || code > 599 {
			code = 500
		}
		w.WriteHeader(code)
	})
	mux.HandleFunc("/trailers", func(w http.ResponseWriter, r *http.Request) {
		if !check(w, r, "GET") {
			return
		}
		w.Header().Set("Trailer", "x-checksum")
		io.WriteString(w, "body")
		w.Header().Set("x-checksum", "abc123")
	})

	chunk := make([]byte, 256*1024)
	for i := range chunk {
		chunk[i] = byte(i * 7 % 251)
	}
	mux.HandleFunc("/bytes", func(w http.ResponseWriter, r *http.Request) {
		if !check(w, r, "GET") {
			return
		}
		n, err := strconv.ParseInt(r.URL.Query().Get("n"), 10, 64)
		if err != nil || n < 0 {
			w.WriteHeader(http.StatusBadRequest)
			io.WriteString(w, "bad n")
			return
		}
		w.Header().Set("content-length", strconv.FormatInt(n, 10))
		w.WriteHeader(http.StatusOK)
		// The pattern repeats every 251 bytes: each write starts in the chunk at the phase of
		// its offset, so the body is one continuous pattern.
		var off int64
		for off < n {
			start := int(off % 251)
			k := int64(len(chunk) - 251)
			if n-off < k {
				k = n - off
			}
			if _, err := w.Write(chunk[start : start+int(k)]); err != nil {
				return
			}
			off += k
		}
	})

	if err := http2.ConfigureServer(srv, h2s); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	ln, err := net.Listen("tcp", *addr)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	if *cert != "" {
		pair, err := tls.LoadX509KeyPair(*cert, *key)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		srv.Handler = mux
		srv.TLSConfig.Certificates = []tls.Certificate{pair}
		ln = tls.NewListener(ln, srv.TLSConfig)
	} else {
		srv.Handler = h2c.NewHandler(mux, h2s)
	}
	fmt.Printf("LISTEN %d\n", ln.Addr().(*net.TCPAddr).Port)
	os.Stdout.Sync()
	srv.Serve(ln)
	// After a graceful shutdown, stay until the open streams have ended.
	time.Sleep(30 * time.Second)
}
