// A Shadowsocks 2022 server for the client's tests (the 2022-blake3 methods over TCP and UDP,
// with identity headers for the AES methods), written from the published protocol description
// with Go's crypto packages. It checks every field it receives and reports each connection and
// packet on stderr ("ACCEPT ...", "REJECT <reason>", "PACKET ..."), so a test can see why a
// request was refused.
//
// It listens on 127.0.0.1 (TCP and UDP on ports of its own choosing) and prints
// "LISTEN <tcp port> <udp port>" on stdout when ready. Without -relay it echoes the payload
// back; with -relay it connects to the target named in the request (loopback addresses only)
// and relays both ways.
//
// Modes that make the server misbehave on purpose, so the client's checks can be seen:
//
//	-bad-salt        the TCP response carries a request salt other than the client's
//	-bad-type        responses carry stream / socket type 0 instead of 1
//	-send-skew S     timestamps it sends are S seconds off its clock
//	-recv-skew S     its clock reads S seconds off when it checks the client's timestamps
//	-split N         the TCP response header goes out in pieces of N bytes, one per write
//	-zero-chunk      the TCP response starts with a data chunk of length 0
//	-reply-padding N UDP responses carry N bytes of padding
package main

import (
	"bufio"
	"bytes"
	"crypto/aes"
	"crypto/cipher"
	"crypto/rand"
	"encoding/base64"
	"encoding/binary"
	"encoding/hex"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	"golang.org/x/crypto/chacha20poly1305"
	"lukechampine.com/blake3"
)

var (
	methodFlag   = flag.String("method", "2022-blake3-aes-256-gcm", "2022-blake3-aes-128-gcm, 2022-blake3-aes-256-gcm or 2022-blake3-chacha20-poly1305")
	keyFlag      = flag.String("key", "", "user key (uPSK), base64")
	ipskFlag     = flag.String("identity-keys", "", "identity keys (iPSKs), base64, comma-separated, outermost first")
	relay        = flag.Bool("relay", false, "relay to the target of the request instead of echoing")
	badSalt      = flag.Bool("bad-salt", false, "answer with a wrong request salt")
	badType      = flag.Bool("bad-type", false, "answer with type 0")
	sendSkew     = flag.Int64("send-skew", 0, "seconds added to the timestamps sent")
	recvSkew     = flag.Int64("recv-skew", 0, "seconds added to the clock that checks received timestamps")
	split        = flag.Int("split", 0, "write the TCP response header in pieces of this many bytes")
	zeroChunk    = flag.Bool("zero-chunk", false, "start the TCP response with an empty data chunk")
	replyPadding = flag.Int("reply-padding", 0, "padding bytes in UDP responses")
	junkFirst    = flag.Int("junk-first", 0, "send this many datagrams of random bytes before the first UDP response")
)

const (
	maxSkew       = 30
	maxPadding    = 900
	tagLen        = 16
	maxChunk      = 0xFFFF
	typeRequest   = 0
	typeResponse  = 1
	sessionCtx    = "shadowsocks 2022 session subkey"
	identityCtx   = "shadowsocks 2022 identity subkey"
	ioLimit       = 30 * time.Second
	udpRelayLimit = 3 * time.Second
)

var (
	keyLen  int
	chacha  bool
	userKey []byte
	ipsks   [][]byte
	logMu   sync.Mutex
	saltsMu sync.Mutex
	seen    = map[string]bool{}
)

func logf(format string, args ...interface{}) {
	logMu.Lock()
	defer logMu.Unlock()
	fmt.Fprintf(os.Stderr, format+"\n", args...)
}

func die(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, format+"\n", args...)
	os.Exit(2)
}

func decodeKey(text string) []byte {
	k, err := base64.StdEncoding.DecodeString(text)
	if err != nil {
		k, err = base64.RawStdEncoding.DecodeString(text)
	}
	if err != nil {
		die("bad base64 key %q: %v", text, err)
	}
	if len(k) != keyLen {
		die("key of %d bytes, want %d", len(k), keyLen)
	}
	return k
}

func nowChecked() int64 { return time.Now().Unix() + *recvSkew }
func nowSent() uint64   { return uint64(time.Now().Unix() + *sendSkew) }

func checkTimestamp(ts uint64) error {
	now := nowChecked()
	diff := int64(ts) - now
	if diff > maxSkew || diff < -maxSkew {
		return fmt.Errorf("timestamp %d off by %d s", ts, diff)
	}
	return nil
}

func sessionAEAD(key, material []byte) cipher.AEAD {
	sub := make([]byte, keyLen)
	blake3.DeriveKey(sub, sessionCtx, append(append([]byte{}, key...), material...))
	if chacha {
		a, err := chacha20poly1305.New(sub)
		if err != nil {
			die("chacha: %v", err)
		}
		return a
	}
	block, err := aes.NewCipher(sub)
	if err != nil {
		die("aes: %v", err)
	}
	a, err := cipher.NewGCM(block)
	if err != nil {
		die("gcm: %v", err)
	}
	return a
}

func aesBlock(key []byte) cipher.Block {
	b, err := aes.NewCipher(key)
	if err != nil {
		die("aes: %v", err)
	}
	return b
}

func hash16(key []byte) []byte {
	h := blake3.Sum256(key)
	return h[:16]
}

func randomBytes(n int) []byte {
	b := make([]byte, n)
	if _, err := rand.Read(b); err != nil {
		die("random: %v", err)
	}
	return b
}

// A direction of a TCP stream: the AEAD and its little-endian nonce counter.
type chunkCipher struct {
	aead  cipher.AEAD
	nonce [12]byte
}

func (c *chunkCipher) step() {
	for i := range c.nonce {
		c.nonce[i]++
		if c.nonce[i] != 0 {
			break
		}
	}
}

func (c *chunkCipher) seal(plain []byte) []byte {
	out := c.aead.Seal(nil, c.nonce[:], plain, nil)
	c.step()
	return out
}

func (c *chunkCipher) open(sealed []byte) ([]byte, error) {
	out, err := c.aead.Open(nil, c.nonce[:], sealed, nil)
	c.step()
	return out, err
}

// parseAddress reads a SOCKS5 address and checks it whole; it returns the "host:port" text and
// the bytes after it.
func parseAddress(b []byte) (string, []byte, error) {
	if len(b) < 1 {
		return "", nil, errors.New("address missing")
	}
	switch b[0] {
	case 1:
		if len(b) < 7 {
			return "", nil, errors.New("short IPv4 address")
		}
		ip := net.IP(b[1:5])
		return net.JoinHostPort(ip.String(), strconv.Itoa(int(binary.BigEndian.Uint16(b[5:7])))), b[7:], nil
	case 4:
		if len(b) < 19 {
			return "", nil, errors.New("short IPv6 address")
		}
		ip := net.IP(b[1:17])
		return net.JoinHostPort(ip.String(), strconv.Itoa(int(binary.BigEndian.Uint16(b[17:19])))), b[19:], nil
	case 3:
		if len(b) < 2 {
			return "", nil, errors.New("short name address")
		}
		n := int(b[1])
		if n == 0 || len(b) < 2+n+2 {
			return "", nil, errors.New("bad name length")
		}
		name := string(b[2 : 2+n])
		return net.JoinHostPort(name, strconv.Itoa(int(binary.BigEndian.Uint16(b[2+n:4+n])))), b[4+n:], nil
	}
	return "", nil, fmt.Errorf("address type %d", b[0])
}

func encodeAddress(hostport string) []byte {
	host, portText, err := net.SplitHostPort(hostport)
	if err != nil {
		die("address %q: %v", hostport, err)
	}
	port, _ := strconv.Atoi(portText)
	var out []byte
	if ip := net.ParseIP(host); ip != nil && ip.To4() != nil {
		out = append([]byte{1}, ip.To4()...)
	} else if ip != nil {
		out = append([]byte{4}, ip.To16()...)
	} else {
		out = append([]byte{3, byte(len(host))}, host...)
	}
	return binary.BigEndian.AppendUint16(out, uint16(port))
}

// Only loopback targets are relayed to, so a test can never send traffic elsewhere.
func loopbackTarget(hostport string) error {
	host, _, err := net.SplitHostPort(hostport)
	if err != nil {
		return err
	}
	if host == "localhost" {
		return nil
	}
	if ip := net.ParseIP(host); ip != nil && ip.IsLoopback() {
		return nil
	}
	return fmt.Errorf("target %s is not a loopback address", hostport)
}

// checkPadding checks a padding length and its bytes, which the client sends as zeros.
func checkPadding(b []byte) ([]byte, int, error) {
	if len(b) < 2 {
		return nil, 0, errors.New("padding length missing")
	}
	n := int(binary.BigEndian.Uint16(b))
	if n > maxPadding {
		return nil, 0, fmt.Errorf("padding length %d above %d", n, maxPadding)
	}
	if len(b) < 2+n {
		return nil, 0, fmt.Errorf("padding length %d runs past the end", n)
	}
	for _, c := range b[2 : 2+n] {
		if c != 0 {
			return nil, 0, errors.New("padding bytes not zero")
		}
	}
	return b[2+n:], n, nil
}

// ---------------------------------------------------------------------------------------------
// TCP

func readFull(r io.Reader, n int) ([]byte, error) {
	b := make([]byte, n)
	_, err := io.ReadFull(r, b)
	return b, err
}

// checkIdentityHeaders reads and checks one identity header per identity key: header i opens,
// under the identity subkey of key i for this salt, to the hash of the next key (the user key
// after the last).
func checkIdentityHeaders(r io.Reader, salt []byte) error {
	for i, k := range ipsks {
		h, err := readFull(r, 16)
		if err != nil {
			return fmt.Errorf("identity header %d: %v", i, err)
		}
		sub := make([]byte, 32)
		blake3.DeriveKey(sub, identityCtx, append(append([]byte{}, k...), salt...))
		plain := make([]byte, 16)
		aesBlock(sub[:keyLen]).Decrypt(plain, h)
		next := userKey
		if i+1 < len(ipsks) {
			next = ipsks[i+1]
		}
		if !bytes.Equal(plain, hash16(next)) {
			return fmt.Errorf("identity header %d does not name the next key", i)
		}
	}
	return nil
}

type tcpRequest struct {
	salt    []byte
	target  string
	padding int
	initial []byte
	in      *chunkCipher
}

func readRequest(r io.Reader) (*tcpRequest, error) {
	salt, err := readFull(r, keyLen)
	if err != nil {
		return nil, fmt.Errorf("salt: %v", err)
	}
	if bytes.Equal(salt, make([]byte, keyLen)) {
		return nil, errors.New("salt all zero")
	}
	saltsMu.Lock()
	replay := seen[string(salt)]
	seen[string(salt)] = true
	saltsMu.Unlock()
	if replay {
		return nil, errors.New("salt replayed")
	}
	if err := checkIdentityHeaders(r, salt); err != nil {
		return nil, err
	}
	in := &chunkCipher{aead: sessionAEAD(userKey, salt)}
	fixed, err := readFull(r, 11+tagLen)
	if err != nil {
		return nil, fmt.Errorf("fixed header: %v", err)
	}
	plain, err := in.open(fixed)
	if err != nil {
		return nil, errors.New("fixed header does not open")
	}
	if plain[0] != typeRequest {
		return nil, fmt.Errorf("stream type %d", plain[0])
	}
	if err := checkTimestamp(binary.BigEndian.Uint64(plain[1:9])); err != nil {
		return nil, err
	}
	varLen := int(binary.BigEndian.Uint16(plain[9:11]))
	if varLen == 0 {
		return nil, errors.New("variable header length 0")
	}
	sealed, err := readFull(r, varLen+tagLen)
	if err != nil {
		return nil, fmt.Errorf("variable header: %v", err)
	}
	v, err := in.open(sealed)
	if err != nil {
		return nil, errors.New("variable header does not open")
	}
	target, rest, err := parseAddress(v)
	if err != nil {
		return nil, err
	}
	initial, padding, err := checkPadding(rest)
	if err != nil {
		return nil, err
	}
	return &tcpRequest{salt: salt, target: target, padding: padding, initial: initial, in: in}, nil
}

// readChunk reads one length chunk and its data chunk.
func readChunk(r io.Reader, in *chunkCipher) ([]byte, error) {
	sealed, err := readFull(r, 2+tagLen)
	if err != nil {
		return nil, err
	}
	plain, err := in.open(sealed)
	if err != nil {
		return nil, errors.New("length chunk does not open")
	}
	n := int(binary.BigEndian.Uint16(plain))
	sealed, err = readFull(r, n+tagLen)
	if err != nil {
		return nil, fmt.Errorf("data chunk of %d: %v", n, err)
	}
	data, err := in.open(sealed)
	if err != nil {
		return nil, errors.New("data chunk does not open")
	}
	return data, nil
}

type responder struct {
	conn      *net.TCPConn
	out       *chunkCipher
	reqSalt   []byte
	started   bool
	mu        sync.Mutex
	sentBytes int
}

func (w *responder) writePieces(b []byte, piece int) error {
	for len(b) > 0 {
		n := piece
		if n > len(b) {
			n = len(b)
		}
		if _, err := w.conn.Write(b[:n]); err != nil {
			return err
		}
		b = b[n:]
		time.Sleep(10 * time.Millisecond)
	}
	return nil
}

// send frames data as response chunks; the first call puts the response header in front.
func (w *responder) send(data []byte) error {
	w.mu.Lock()
	defer w.mu.Unlock()
	for {
		n := len(data)
		if n > maxChunk {
			n = maxChunk
		}
		if !w.started {
			w.started = true
			salt := randomBytes(keyLen)
			w.out = &chunkCipher{aead: sessionAEAD(userKey, salt)}
			reqSalt := append([]byte{}, w.reqSalt...)
			if *badSalt {
				reqSalt[0] ^= 0x80
			}
			typ := byte(typeResponse)
			if *badType {
				typ = typeRequest
			}
			first := data[:n]
			if *zeroChunk {
				first = nil
			}
			fixed := []byte{typ}
			fixed = binary.BigEndian.AppendUint64(fixed, nowSent())
			fixed = append(fixed, reqSalt...)
			fixed = binary.BigEndian.AppendUint16(fixed, uint16(len(first)))
			head := append(salt, w.out.seal(fixed)...)
			if *split > 0 {
				if err := w.writePieces(head, *split); err != nil {
					return err
				}
			} else if _, err := w.conn.Write(head); err != nil {
				return err
			}
			if _, err := w.conn.Write(w.out.seal(first)); err != nil {
				return err
			}
			if !*zeroChunk {
				w.sentBytes += n
				data = data[n:]
				if len(data) == 0 {
					return nil
				}
				continue
			}
			n = len(data)
			if n > maxChunk {
				n = maxChunk
			}
		}
		var frame []byte
		frame = append(frame, w.out.seal(binary.BigEndian.AppendUint16(nil, uint16(n)))...)
		frame = append(frame, w.out.seal(data[:n])...)
		if _, err := w.conn.Write(frame); err != nil {
			return err
		}
		w.sentBytes += n
		data = data[n:]
		if len(data) == 0 {
			return nil
		}
	}
}

func serveTCP(conn *net.TCPConn) {
	defer conn.Close()
	conn.SetNoDelay(true)
	conn.SetDeadline(time.Now().Add(ioLimit))
	r := bufio.NewReaderSize(conn, 1<<17)
	req, err := readRequest(r)
	if err != nil {
		logf("REJECT tcp %v", err)
		return
	}
	logf("ACCEPT tcp target=%s padding=%d initial=%d", req.target, req.padding, len(req.initial))
	w := &responder{conn: conn, reqSalt: req.salt}
	received := len(req.initial)
	chunks := 0
	if *relay {
		if err := loopbackTarget(req.target); err != nil {
			logf("REJECT tcp %v", err)
			return
		}
		up, err := net.DialTimeout("tcp", req.target, 5*time.Second)
		if err != nil {
			logf("REJECT tcp dial %v", err)
			return
		}
		defer up.Close()
		up.SetDeadline(time.Now().Add(ioLimit))
		done := make(chan struct{})
		go func() {
			defer close(done)
			buf := make([]byte, 1<<16)
			for {
				n, err := up.Read(buf)
				if n > 0 {
					if w.send(buf[:n]) != nil {
						return
					}
				}
				if err != nil {
					conn.CloseWrite()
					return
				}
			}
		}()
		if len(req.initial) > 0 {
			if _, err := up.Write(req.initial); err != nil {
				return
			}
		}
		for {
			data, err := readChunk(r, req.in)
			if err != nil {
				if err != io.EOF {
					logf("REJECT tcp chunk %d: %v", chunks, err)
				}
				break
			}
			chunks++
			received += len(data)
			if _, err := up.Write(data); err != nil {
				break
			}
		}
		up.(*net.TCPConn).CloseWrite()
		<-done
	} else {
		if len(req.initial) > 0 {
			if w.send(req.initial) != nil {
				return
			}
		}
		for {
			data, err := readChunk(r, req.in)
			if err != nil {
				if err != io.EOF {
					logf("REJECT tcp chunk %d: %v", chunks, err)
				}
				break
			}
			chunks++
			received += len(data)
			if len(data) > 0 && w.send(data) != nil {
				break
			}
		}
	}
	logf("CLOSE tcp received=%d chunks=%d sent=%d", received, chunks, w.sentBytes)
}

// ---------------------------------------------------------------------------------------------
// UDP

type udpSession struct {
	serverID   uint64
	nextPacket uint64
	seen       map[uint64]bool
}

var (
	sessionsMu sync.Mutex
	sessions   = map[uint64]*udpSession{}
)

type udpRequest struct {
	sessionID uint64
	packetID  uint64
	padding   int
	target    string
	payload   []byte
}

func openUDPRequest(pkt []byte) (*udpRequest, error) {
	var body []byte
	var sessionID, packetID uint64
	if chacha {
		if len(pkt) < 24+16+11+tagLen {
			return nil, fmt.Errorf("packet of %d bytes too short", len(pkt))
		}
		a, _ := chacha20poly1305.NewX(userKey)
		plain, err := a.Open(nil, pkt[:24], pkt[24:], nil)
		if err != nil {
			return nil, errors.New("packet does not open")
		}
		sessionID = binary.BigEndian.Uint64(plain[0:8])
		packetID = binary.BigEndian.Uint64(plain[8:16])
		body = plain[16:]
	} else {
		need := 16 + 16*len(ipsks) + 11 + tagLen
		if len(pkt) < need {
			return nil, fmt.Errorf("packet of %d bytes too short", len(pkt))
		}
		header := make([]byte, 16)
		first := userKey
		if len(ipsks) > 0 {
			first = ipsks[0]
		}
		aesBlock(first).Decrypt(header, pkt[:16])
		for i, k := range ipsks {
			plain := make([]byte, 16)
			aesBlock(k).Decrypt(plain, pkt[16+16*i:32+16*i])
			for j := range plain {
				plain[j] ^= header[j]
			}
			next := userKey
			if i+1 < len(ipsks) {
				next = ipsks[i+1]
			}
			if !bytes.Equal(plain, hash16(next)) {
				return nil, fmt.Errorf("identity header %d does not name the next key", i)
			}
		}
		sessionID = binary.BigEndian.Uint64(header[0:8])
		packetID = binary.BigEndian.Uint64(header[8:16])
		a := sessionAEAD(userKey, header[0:8])
		plain, err := a.Open(nil, header[4:16], pkt[16+16*len(ipsks):], nil)
		if err != nil {
			return nil, errors.New("packet does not open")
		}
		body = plain
	}
	if sessionID == 0 {
		return nil, errors.New("session id 0")
	}
	if packetID == 0 {
		return nil, errors.New("packet id 0")
	}
	if len(body) < 11 {
		return nil, errors.New("body too short")
	}
	if body[0] != typeRequest {
		return nil, fmt.Errorf("socket type %d", body[0])
	}
	if err := checkTimestamp(binary.BigEndian.Uint64(body[1:9])); err != nil {
		return nil, err
	}
	rest, padding, err := checkPadding(body[9:])
	if err != nil {
		return nil, err
	}
	target, payload, err := parseAddress(rest)
	if err != nil {
		return nil, err
	}
	if len(payload) > 0 && padding != 0 {
		return nil, fmt.Errorf("padding %d behind a non-empty payload", padding)
	}
	return &udpRequest{sessionID: sessionID, packetID: packetID, padding: padding, target: target, payload: payload}, nil
}

func sealUDPResponse(s *udpSession, clientID uint64, source string, payload []byte) []byte {
	s.nextPacket++
	typ := byte(typeResponse)
	if *badType {
		typ = typeRequest
	}
	body := []byte{typ}
	body = binary.BigEndian.AppendUint64(body, nowSent())
	body = binary.BigEndian.AppendUint64(body, clientID)
	body = binary.BigEndian.AppendUint16(body, uint16(*replyPadding))
	body = append(body, make([]byte, *replyPadding)...)
	body = append(body, encodeAddress(source)...)
	body = append(body, payload...)
	header := binary.BigEndian.AppendUint64(nil, s.serverID)
	header = binary.BigEndian.AppendUint64(header, s.nextPacket)
	if chacha {
		nonce := randomBytes(24)
		a, _ := chacha20poly1305.NewX(userKey)
		return a.Seal(nonce, nonce, append(header, body...), nil)
	}
	a := sessionAEAD(userKey, header[0:8])
	sealed := a.Seal(nil, header[4:16], body, nil)
	out := make([]byte, 16, 16+len(sealed))
	aesBlock(userKey).Encrypt(out, header)
	return append(out, sealed...)
}

// Set once the -junk-first flood has gone out.
var junkSent atomic.Bool

func serveUDP(pc *net.UDPConn) {
	buf := make([]byte, 65536)
	for {
		n, from, err := pc.ReadFromUDP(buf)
		if err != nil {
			return
		}
		pkt := append([]byte{}, buf[:n]...)
		req, err := openUDPRequest(pkt)
		if err != nil {
			logf("REJECT udp %v", err)
			continue
		}
		sessionsMu.Lock()
		s := sessions[req.sessionID]
		if s == nil {
			s = &udpSession{serverID: binary.BigEndian.Uint64(randomBytes(8)) | 1, seen: map[uint64]bool{}}
			sessions[req.sessionID] = s
		}
		replay := s.seen[req.packetID]
		s.seen[req.packetID] = true
		sessionsMu.Unlock()
		if replay {
			logf("REJECT udp packet id %d replayed", req.packetID)
			continue
		}
		logf("PACKET udp session=%x packet=%d target=%s padding=%d payload=%d",
			req.sessionID, req.packetID, req.target, req.padding, len(req.payload))
		go func(req *udpRequest, from *net.UDPAddr) {
			source, reply := req.target, req.payload
			if *relay {
				if err := loopbackTarget(req.target); err != nil {
					logf("REJECT udp %v", err)
					return
				}
				up, err := net.Dial("udp", req.target)
				if err != nil {
					logf("REJECT udp dial %v", err)
					return
				}
				defer up.Close()
				up.SetDeadline(time.Now().Add(udpRelayLimit))
				if _, err := up.Write(req.payload); err != nil {
					return
				}
				rb := make([]byte, 65536)
				m, err := up.Read(rb)
				if err != nil {
					logf("REJECT udp no reply from %s: %v", req.target, err)
					return
				}
				source, reply = up.RemoteAddr().String(), rb[:m]
			}
			if *junkFirst > 0 && !junkSent.Swap(true) {
				// Paced a little, so that most of them reach the client rather than
				// overflowing its receive buffer.
				for i := 0; i < *junkFirst; i++ {
					pc.WriteToUDP(randomBytes(100+i%150), from)
					if i%32 == 31 {
						time.Sleep(200 * time.Microsecond)
					}
				}
				logf("JUNK sent=%d", *junkFirst)
			}
			sessionsMu.Lock()
			out := sealUDPResponse(s, req.sessionID, source, reply)
			sessionsMu.Unlock()
			pc.WriteToUDP(out, from)
		}(req, from)
	}
}

func main() {
	flag.Parse()
	switch *methodFlag {
	case "2022-blake3-aes-128-gcm":
		keyLen = 16
	case "2022-blake3-aes-256-gcm":
		keyLen = 32
	case "2022-blake3-chacha20-poly1305":
		keyLen, chacha = 32, true
	default:
		die("unknown method %q", *methodFlag)
	}
	userKey = decodeKey(*keyFlag)
	if *ipskFlag != "" {
		if chacha {
			die("identity keys need an AES method")
		}
		for _, t := range strings.Split(*ipskFlag, ",") {
			ipsks = append(ipsks, decodeKey(t))
		}
	}
	ln, err := net.ListenTCP("tcp", &net.TCPAddr{IP: net.IPv4(127, 0, 0, 1)})
	if err != nil {
		die("listen tcp: %v", err)
	}
	pc, err := net.ListenUDP("udp", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1)})
	if err != nil {
		die("listen udp: %v", err)
	}
	logf("keys user=%s identities=%d", hex.EncodeToString(hash16(userKey))[:8], len(ipsks))
	fmt.Printf("LISTEN %d %d\n", ln.Addr().(*net.TCPAddr).Port, pc.LocalAddr().(*net.UDPAddr).Port)
	os.Stdout.Sync()
	go serveUDP(pc)
	for {
		c, err := ln.AcceptTCP()
		if err != nil {
			die("accept: %v", err)
		}
		go serveTCP(c)
	}
}
