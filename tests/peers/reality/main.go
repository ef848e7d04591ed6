// A REALITY server for tests. It reads the client's first TLS record itself,
// parses the ClientHello, derives the auth key from X25519(server private key,
// client key share) with HKDF-SHA256 (salt = random[:20], info "REALITY"),
// opens the 32-byte session id (AES-256-GCM, nonce = random[20:32], additional
// data = the ClientHello with a zeroed session id) and checks the version,
// the time and the short id. It then replays the bytes it consumed into
// crypto/tls and completes TLS 1.3 with a certificate chosen by -mode:
//
//	ok      Ed25519 leaf whose signature field is HMAC-SHA512(auth key, leaf key)
//	badhmac the same with an HMAC under a different key
//	rsa     an ordinary self-signed RSA certificate
//	plain   an ordinary self-signed ECDSA certificate (a TLS server that knows
//	        nothing of REALITY)
//
// With -client-ca it demands a client certificate issued by that CA and, after
// the handshake, prints "CLIENT <common name>".
//
// After the handshake it echoes what it reads, or with -forward host:port
// carries the bytes both ways to that server. It prints "LISTEN <port>" once,
// then per connection one "AUTH ..." and one "HANDSHAKE ..." line.
package main

import (
	"bytes"
	"crypto/aes"
	"crypto/cipher"
	"crypto/ecdsa"
	"crypto/ed25519"
	"crypto/elliptic"
	"crypto/hmac"
	"crypto/rand"
	"crypto/rsa"
	"crypto/sha256"
	"crypto/sha512"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/binary"
	"encoding/hex"
	"errors"
	"flag"
	"fmt"
	"io"
	"math/big"
	"net"
	"os"
	"time"

	"golang.org/x/crypto/curve25519"
	"golang.org/x/crypto/hkdf"
)

var (
	privHex    = flag.String("private-key", "", "server X25519 private key, hex")
	shortIDHex = flag.String("short-id", "", "accepted short id, hex (padded with zeros to 8 bytes)")
	version    = flag.String("version", "1.8.24", "expected client version x.y.z")
	maxSkew    = flag.Int64("max-skew", 120, "largest accepted clock difference, seconds")
	mode       = flag.String("mode", "ok", "ok, badhmac, rsa or plain")
	serverName = flag.String("name", "localhost", "expected server_name")
	conns      = flag.Int("conns", 1, "connections to serve before exiting")
	clientCA   = flag.String("client-ca", "", "PEM file: demand a client certificate issued by this CA")
	forward    = flag.String("forward", "", "host:port to carry the data to instead of echoing it")
	concurrent = flag.Bool("concurrent", false, "serve connections at once instead of one after another")
	lifetime   = flag.Int("lifetime", 90, "seconds after which the peer exits, stuck or not")
)

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, format+"\n", args...)
	os.Exit(1)
}

type clientHello struct {
	raw       []byte // the whole handshake message
	random    []byte
	sessionID []byte
	keyShare  []byte // the X25519 share
	sni       string
	tls13     bool
	alpn      []string
}

type reader struct {
	b   []byte
	bad bool
}

func (r *reader) take(n int) []byte {
	if r.bad || n > len(r.b) {
		r.bad = true
		return nil
	}
	out := r.b[:n]
	r.b = r.b[n:]
	return out
}
func (r *reader) u8() int {
	b := r.take(1)
	if b == nil {
		return 0
	}
	return int(b[0])
}
func (r *reader) u16() int {
	b := r.take(2)
	if b == nil {
		return 0
	}
	return int(binary.BigEndian.Uint16(b))
}
func (r *reader) vec8() []byte  { return r.take(r.u8()) }
func (r *reader) vec16() []byte { return r.take(r.u16()) }

// readClientHello reads handshake records until one whole ClientHello is in,
// returning it and every byte consumed from the connection.
func readClientHello(c net.Conn) (*clientHello, []byte, error) {
	var consumed, msg []byte
	for len(msg) < 4 || len(msg) < 4+int(msg[1])<<16|int(msg[2])<<8|int(msg[3]) {
		hdr := make([]byte, 5)
		if _, err := io.ReadFull(c, hdr); err != nil {
			return nil, consumed, err
		}
		consumed = append(consumed, hdr...)
		if hdr[0] != 22 {
			return nil, consumed, fmt.Errorf("record type %d before the ClientHello", hdr[0])
		}
		if hdr[1] != 3 {
			return nil, consumed, fmt.Errorf("record version %02x%02x", hdr[1], hdr[2])
		}
		n := int(binary.BigEndian.Uint16(hdr[3:]))
		if n == 0 || n > 1<<14 {
			return nil, consumed, fmt.Errorf("record length %d", n)
		}
		body := make([]byte, n)
		if _, err := io.ReadFull(c, body); err != nil {
			return nil, consumed, err
		}
		consumed = append(consumed, body...)
		msg = append(msg, body...)
	}
	if msg[0] != 1 {
		return nil, consumed, fmt.Errorf("handshake type %d, not ClientHello", msg[0])
	}
	total := 4 + (int(msg[1])<<16 | int(msg[2])<<8 | int(msg[3]))
	if len(msg) != total {
		return nil, consumed, errors.New("bytes after the ClientHello in its record")
	}
	ch := &clientHello{raw: msg}
	r := &reader{b: msg[4:]}
	if r.u16() != 0x0303 {
		return nil, consumed, errors.New("legacy_version is not 0x0303")
	}
	ch.random = r.take(32)
	ch.sessionID = r.vec8()
	suites := r.vec16()
	comp := r.vec8()
	exts := r.vec16()
	if r.bad || len(r.b) != 0 {
		return nil, consumed, errors.New("malformed ClientHello")
	}
	if len(suites) == 0 || len(suites)%2 != 0 {
		return nil, consumed, errors.New("malformed cipher_suites")
	}
	if !bytes.Equal(comp, []byte{0}) {
		return nil, consumed, errors.New("compression methods are not {null}")
	}
	seen := map[int]bool{}
	er := &reader{b: exts}
	for len(er.b) > 0 && !er.bad {
		typ := er.u16()
		body := er.vec16()
		if seen[typ] {
			return nil, consumed, fmt.Errorf("extension %d repeated", typ)
		}
		seen[typ] = true
		br := &reader{b: body}
		switch typ {
		case 0: // server_name
			list := &reader{b: br.vec16()}
			if list.u8() != 0 {
				return nil, consumed, errors.New("server_name type is not host_name")
			}
			ch.sni = string(list.vec16())
			if list.bad || len(list.b) != 0 {
				return nil, consumed, errors.New("malformed server_name")
			}
		case 43: // supported_versions
			vs := br.vec8()
			for i := 0; i+1 < len(vs); i += 2 {
				if vs[i] == 3 && vs[i+1] == 4 {
					ch.tls13 = true
				}
			}
		case 51: // key_share
			shares := &reader{b: br.vec16()}
			for len(shares.b) > 0 && !shares.bad {
				group := shares.u16()
				key := shares.vec16()
				if group == 0x001d {
					ch.keyShare = key
				}
			}
			if shares.bad {
				return nil, consumed, errors.New("malformed key_share")
			}
		case 16: // ALPN
			list := &reader{b: br.vec16()}
			for len(list.b) > 0 && !list.bad {
				ch.alpn = append(ch.alpn, string(list.vec8()))
			}
		}
	}
	if er.bad {
		return nil, consumed, errors.New("malformed extensions")
	}
	return ch, consumed, nil
}

// authenticate opens the session id; it returns the auth key when the proof
// holds, or the reason it does not.
func authenticate(ch *clientHello, priv, shortID []byte, want [3]byte) ([]byte, string) {
	if len(ch.sessionID) != 32 {
		return nil, fmt.Sprintf("session id of %d bytes", len(ch.sessionID))
	}
	if len(ch.keyShare) != 32 {
		return nil, "no X25519 key share"
	}
	shared, err := curve25519.X25519(priv, ch.keyShare)
	if err != nil {
		return nil, "X25519: " + err.Error()
	}
	authKey := make([]byte, 32)
	if _, err := io.ReadFull(hkdf.New(sha256.New, shared, ch.random[:20], []byte("REALITY")), authKey); err != nil {
		return nil, "hkdf: " + err.Error()
	}
	aad := append([]byte(nil), ch.raw...)
	// The session id lies after type(1) length(3) version(2) random(32) and its length byte.
	for i := 39; i < 39+32; i++ {
		aad[i] = 0
	}
	block, _ := aes.NewCipher(authKey)
	gcm, _ := cipher.NewGCM(block)
	plain, err := gcm.Open(nil, ch.random[20:32], ch.sessionID, aad)
	if err != nil {
		return nil, "session id does not open"
	}
	if len(plain) != 16 {
		return nil, "proof of the wrong size"
	}
	if plain[0] != want[0] || plain[1] != want[1] || plain[2] != want[2] || plain[3] != 0 {
		return nil, fmt.Sprintf("version %d.%d.%d reserved %d", plain[0], plain[1], plain[2], plain[3])
	}
	t := int64(binary.BigEndian.Uint32(plain[4:8]))
	now := time.Now().Unix()
	if t < now-*maxSkew || t > now+*maxSkew {
		return nil, fmt.Sprintf("time %d is off by %d s", t, t-now)
	}
	if !bytes.Equal(plain[8:16], shortID) {
		return nil, "unknown short id " + hex.EncodeToString(plain[8:16])
	}
	return authKey, ""
}

func template(name string) *x509.Certificate {
	return &x509.Certificate{
		SerialNumber: big.NewInt(time.Now().UnixNano()),
		Subject:      pkix.Name{CommonName: name},
		DNSNames:     []string{name},
		NotBefore:    time.Now().Add(-time.Hour),
		NotAfter:     time.Now().Add(24 * time.Hour),
		KeyUsage:     x509.KeyUsageDigitalSignature,
		ExtKeyUsage:  []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
	}
}

// proofCertificate makes an Ed25519 certificate and overwrites its signature
// value (the last 64 bytes of the DER) with HMAC-SHA512(key, public key).
func proofCertificate(hmacKey []byte) (tls.Certificate, error) {
	pub, priv, err := ed25519.GenerateKey(rand.Reader)
	if err != nil {
		return tls.Certificate{}, err
	}
	der, err := x509.CreateCertificate(rand.Reader, template(*serverName), template(*serverName), pub, priv)
	if err != nil {
		return tls.Certificate{}, err
	}
	mac := hmac.New(sha512.New, hmacKey)
	mac.Write(pub)
	copy(der[len(der)-64:], mac.Sum(nil))
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: priv}, nil
}

func ordinaryCertificate(useRSA bool) (tls.Certificate, error) {
	var pub, priv interface{}
	if useRSA {
		k, err := rsa.GenerateKey(rand.Reader, 2048)
		if err != nil {
			return tls.Certificate{}, err
		}
		pub, priv = &k.PublicKey, k
	} else {
		k, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
		if err != nil {
			return tls.Certificate{}, err
		}
		pub, priv = &k.PublicKey, k
	}
	der, err := x509.CreateCertificate(rand.Reader, template(*serverName), template(*serverName), pub, priv)
	if err != nil {
		return tls.Certificate{}, err
	}
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: priv}, nil
}

type replayConn struct {
	net.Conn
	r io.Reader
}

func (c *replayConn) Read(b []byte) (int, error) { return c.r.Read(b) }

func serve(c net.Conn, priv, shortID []byte, want [3]byte) {
	defer c.Close()
	c.SetDeadline(time.Now().Add(30 * time.Second))
	ch, consumed, err := readClientHello(c)
	if err != nil {
		fmt.Printf("AUTH fail: %v\n", err)
		return
	}
	if ch.sni != *serverName {
		fmt.Printf("AUTH fail: server_name %q\n", ch.sni)
		return
	}
	if !ch.tls13 {
		fmt.Printf("AUTH fail: TLS 1.3 not offered\n")
		return
	}
	authKey, reason := authenticate(ch, priv, shortID, want)
	if authKey == nil {
		fmt.Printf("AUTH fail: %s\n", reason)
	} else {
		fmt.Printf("AUTH ok\n")
	}

	var cert tls.Certificate
	switch {
	case *mode == "plain" || authKey == nil:
		// A server that does not recognise the client answers as the site would.
		cert, err = ordinaryCertificate(false)
	case *mode == "rsa":
		cert, err = ordinaryCertificate(true)
	case *mode == "badhmac":
		wrong := append([]byte(nil), authKey...)
		wrong[0] ^= 1
		cert, err = proofCertificate(wrong)
	default:
		cert, err = proofCertificate(authKey)
	}
	if err != nil {
		fmt.Printf("HANDSHAKE fail: certificate: %v\n", err)
		return
	}
	cfg := &tls.Config{
		MinVersion:   tls.VersionTLS13,
		Certificates: []tls.Certificate{cert},
		NextProtos:   []string{"h2", "http/1.1"},
	}
	if *clientCA != "" {
		pemText, err := os.ReadFile(*clientCA)
		pool := x509.NewCertPool()
		if err != nil || !pool.AppendCertsFromPEM(pemText) {
			fmt.Printf("HANDSHAKE fail: client CA %q unusable\n", *clientCA)
			return
		}
		cfg.ClientAuth = tls.RequireAndVerifyClientCert
		cfg.ClientCAs = pool
	}
	tc := tls.Server(&replayConn{Conn: c, r: io.MultiReader(bytes.NewReader(consumed), c)}, cfg)
	if err := tc.Handshake(); err != nil {
		fmt.Printf("HANDSHAKE fail: %v\n", err)
		return
	}
	if peers := tc.ConnectionState().PeerCertificates; len(peers) > 0 {
		fmt.Printf("CLIENT %s\n", peers[0].Subject.CommonName)
	}
	fmt.Printf("HANDSHAKE ok alpn=%q\n", tc.ConnectionState().NegotiatedProtocol)
	if *forward == "" {
		io.Copy(tc, tc)
		tc.Close()
		return
	}
	up, err := net.Dial("tcp", *forward)
	if err != nil {
		fmt.Printf("FORWARD fail: %v\n", err)
		tc.Close()
		return
	}
	done := make(chan struct{})
	go func() {
		io.Copy(up, tc)
		up.(*net.TCPConn).CloseWrite()
		close(done)
	}()
	io.Copy(tc, up)
	tc.CloseWrite()
	<-done
	tc.Close()
	up.Close()
}

func main() {
	flag.Parse()
	priv, err := hex.DecodeString(*privHex)
	if err != nil || len(priv) != 32 {
		fail("-private-key must be 32 bytes of hex")
	}
	sid, err := hex.DecodeString(*shortIDHex)
	if err != nil || len(sid) > 8 {
		fail("-short-id must be at most 8 bytes of hex")
	}
	shortID := make([]byte, 8)
	copy(shortID, sid)
	var want [3]byte
	if _, err := fmt.Sscanf(*version, "%d.%d.%d", &want[0], &want[1], &want[2]); err != nil {
		fail("-version: %v", err)
	}
	// The peer never outlives a stuck test.
	time.AfterFunc(time.Duration(*lifetime)*time.Second, func() { os.Exit(3) })

	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fail("listen: %v", err)
	}
	fmt.Printf("LISTEN %d\n", ln.Addr().(*net.TCPAddr).Port)
	for i := 0; i < *conns; i++ {
		c, err := ln.Accept()
		if err != nil {
			fail("accept: %v", err)
		}
		if *concurrent {
			go serve(c, priv, shortID, want)
		} else {
			serve(c, priv, shortID, want)
		}
	}
	if *concurrent {
		select {} // the connections served at once end with the peer
	}
}
