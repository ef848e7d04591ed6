// An AnyTLS server for the client's tests, written from the published protocol description with
// Go's standard library only. It checks what the client sends and reports each step on stdout,
// one line each, prefixed with the connection number ("c1 ..."), so a test can see what arrived
// and why a connection was refused:
//
//	LISTEN <port>                       ready (not prefixed)
//	c1 AUTH ok padding=<p>              password hash right, packet 0 padding length p
//	c1 PACKET <n> bytes=<b> pad=<p>     TLS record n (a client packet) of b bytes whose padding
//	                                    frame carried p bytes (-1: no padding frame)
//	c1 SETTINGS v=2 client=<a> padding-md5=<m>
//	c1 TARGET <host>:<port>             the stream's target (ECHO for the echo host)
//	c1 CMD <name>                       a control line was acted on
//	c1 HEARTBEAT-REPLY packet=<n>       a heartbeat reply arrived in packet n
//	c1 REJECT <reason>                  a check failed; the connection is closed
//	c1 CLOSE                            the connection ended
//
// Checks: the SHA-256 of the password; packet 0's padding length against the scheme in force;
// packet 1 holding exactly the settings frame (stream 0), the open frame, the target address
// frame and a zero-filled padding frame sized by the scheme; every later packet before the
// scheme's stop holding one data frame and, when the scheme pads it, one zero-filled padding
// frame bringing the packet to the size drawn; no heartbeat reply while padding applies; no
// padding frames after stop; only commands a client may send.
//
// The scheme in force starts as the -scheme file; a "CMD scheme update" line replaces it with the
// -update-scheme file (and "CMD scheme default" puts the first back) for every later connection,
// and tells the client with a padding-scheme update frame.
//
// A stream whose target is the echo host (-echo-host) gets its data back, except data frames
// that are control lines "CMD <name>\n", which make the server act:
//
//	scheme update|default   send a padding-scheme update frame, then data "OK scheme\n"
//	heartbeat               send a heartbeat request, then data "OK heartbeat\n"
//	fin                     send a stream-close frame
//	alert                   send an alert frame "test alert"
//	empty                   send an empty data frame, then data "after-empty"
//	noise                   send frames a client ignores (padding, SYN-ACK, server settings,
//	                        an unknown command), then data "after-noise"
//	split                   send one data frame of 300 bytes (byte i = i*7 mod 256) in three TLS
//	                        records, cut inside the header and inside the data
//
// Any other target is dialled (loopback only) and relayed both ways; when the target ends, the
// server sends a stream-close frame.
package main

import (
	"bytes"
	"crypto/md5"
	"crypto/sha256"
	"crypto/subtle"
	"crypto/tls"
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
	"time"
)

var (
	certFlag     = flag.String("cert", "", "certificate file (PEM)")
	keyFlag      = flag.String("key", "", "key file (PEM)")
	passwordFlag = flag.String("password", "", "the shared password")
	clientFlag   = flag.String("client", "", "the client agent expected in the settings (empty: any)")
	schemeFlag   = flag.String("scheme", "", "file with the padding scheme in force at start")
	updateFlag   = flag.String("update-scheme", "", "file with the scheme 'CMD scheme update' sends")
	echoHost     = flag.String("echo-host", "echo.anytls.test", "target host that selects echo mode")
)

const (
	cmdWaste        = 0
	cmdSYN          = 1
	cmdPSH          = 2
	cmdFIN          = 3
	cmdSettings     = 4
	cmdAlert        = 5
	cmdUpdateScheme = 6
	cmdSYNACK       = 7
	cmdHeartReq     = 8
	cmdHeartResp    = 9
	cmdServerSet    = 10

	headerLen    = 7
	maxFrameData = 65535 // the most data one frame carries
	idleLimit    = 60 * time.Second
)

// A parsed padding scheme.
type scheme struct {
	raw   []byte
	md5   string
	stop  uint32
	items map[uint32][]string
}

// A size rule of one scheme item: a check mark or a range.
type sizeRule struct {
	check  bool
	lo, hi int
}

func parseScheme(raw []byte) (*scheme, error) {
	s := &scheme{raw: raw, items: map[uint32][]string{}}
	sum := md5.Sum(raw)
	s.md5 = hex.EncodeToString(sum[:])
	haveStop := false
	for _, line := range strings.Split(string(raw), "\n") {
		line = strings.TrimSuffix(line, "\r")
		kv := strings.SplitN(line, "=", 2)
		if len(kv) != 2 {
			continue
		}
		key, value := strings.TrimSpace(kv[0]), strings.TrimSpace(kv[1])
		if key == "stop" {
			v, err := strconv.ParseUint(value, 10, 32)
			if err != nil {
				return nil, fmt.Errorf("bad stop %q", value)
			}
			s.stop, haveStop = uint32(v), true
			continue
		}
		n, err := strconv.ParseUint(key, 10, 32)
		if err != nil {
			continue
		}
		s.items[uint32(n)] = strings.Split(value, ",")
	}
	if !haveStop {
		return nil, errors.New("no stop")
	}
	return s, nil
}

// The rule of the first item for packet n; ok is false when the scheme has no usable item.
func (s *scheme) first(n uint32) (sizeRule, bool) {
	items, found := s.items[n]
	if !found {
		return sizeRule{}, false
	}
	for _, it := range items {
		it = strings.TrimSpace(it)
		if it == "c" {
			return sizeRule{check: true}, true
		}
		parts := strings.Split(it, "-")
		if len(parts) != 2 {
			continue
		}
		lo, e1 := strconv.Atoi(strings.TrimSpace(parts[0]))
		hi, e2 := strconv.Atoi(strings.TrimSpace(parts[1]))
		if e1 != nil || e2 != nil || lo <= 0 || hi <= 0 {
			continue
		}
		if lo > hi {
			lo, hi = hi, lo
		}
		return sizeRule{lo: lo, hi: hi}, true
	}
	return sizeRule{}, false
}

var (
	schemeMu      sync.Mutex
	current       *scheme
	initialScheme *scheme
	updateScheme  *scheme
	logMu         sync.Mutex
)

func logf(format string, args ...interface{}) {
	logMu.Lock()
	defer logMu.Unlock()
	fmt.Fprintf(os.Stdout, format+"\n", args...)
}

func currentScheme() *scheme {
	schemeMu.Lock()
	defer schemeMu.Unlock()
	return current
}

type frame struct {
	cmd  byte
	sid  uint32
	data []byte
}

// One client connection.
type session struct {
	id      int
	conn    *tls.Conn
	sch     *scheme
	writeMu sync.Mutex
	target  net.Conn
	echo    bool
	packet  uint32        // the number of the TLS record being read
	pending []byte        // bytes after the padding phase not yet parsed
	relayed chan struct{} // closed when the target has ended and its bytes are sent
}

func (s *session) logf(format string, args ...interface{}) {
	logf("c%d "+format, append([]interface{}{s.id}, args...)...)
}

func encodeFrame(cmd byte, sid uint32, data []byte) []byte {
	out := make([]byte, headerLen+len(data))
	out[0] = cmd
	binary.BigEndian.PutUint32(out[1:5], sid)
	binary.BigEndian.PutUint16(out[5:7], uint16(len(data)))
	copy(out[headerLen:], data)
	return out
}

// Writes each piece with its own Write call (one TLS record each).
func (s *session) send(pieces ...[]byte) error {
	s.writeMu.Lock()
	defer s.writeMu.Unlock()
	for _, p := range pieces {
		s.conn.SetWriteDeadline(time.Now().Add(idleLimit))
		if _, err := s.conn.Write(p); err != nil {
			return err
		}
	}
	return nil
}

func (s *session) sendData(data []byte) error {
	for len(data) > 0 {
		n := len(data)
		if n > 65535 {
			n = 65535
		}
		if err := s.send(encodeFrame(cmdPSH, 1, data[:n])); err != nil {
			return err
		}
		data = data[n:]
	}
	return nil
}

// Reads one TLS record's plaintext (crypto/tls returns one record per Read when the buffer
// is large enough).
func (s *session) readRecord(buf []byte) ([]byte, error) {
	s.conn.SetReadDeadline(time.Now().Add(idleLimit))
	n, err := s.conn.Read(buf)
	if n > 0 {
		return buf[:n], nil
	}
	if err == nil {
		err = io.ErrNoProgress
	}
	return nil, err
}

// While padding applies a packet is one record of whole frames; one larger than a record goes
// on in the next records and ends with the record that completes its last frame. rec is the
// packet's first record, read into the start of buf.
func (s *session) completePacket(buf, rec []byte) ([]byte, error) {
	for records := 1; ; records++ {
		_, err := splitFrames(rec)
		if err == nil {
			return rec, nil
		}
		if records == 8 {
			return nil, err
		}
		more, err := s.readRecord(buf[len(rec):])
		if err != nil {
			return nil, err
		}
		rec = buf[:len(rec)+len(more)]
	}
}

// Reads one whole packet (see completePacket).
func (s *session) readPacket(buf []byte) ([]byte, error) {
	rec, err := s.readRecord(buf)
	if err != nil {
		return nil, err
	}
	return s.completePacket(buf, rec)
}

// Splits a record into whole frames; an error when it does not end on a frame boundary.
func splitFrames(rec []byte) ([]frame, error) {
	var out []frame
	for len(rec) > 0 {
		if len(rec) < headerLen {
			return nil, fmt.Errorf("record ends inside a frame header (%d bytes left)", len(rec))
		}
		n := int(binary.BigEndian.Uint16(rec[5:7]))
		if len(rec) < headerLen+n {
			return nil, fmt.Errorf("record ends inside a frame (%d of %d data bytes)", len(rec)-headerLen, n)
		}
		out = append(out, frame{cmd: rec[0], sid: binary.BigEndian.Uint32(rec[1:5]), data: rec[headerLen : headerLen+n]})
		rec = rec[headerLen+n:]
	}
	return out, nil
}

func allZero(b []byte) bool {
	for _, c := range b {
		if c != 0 {
			return false
		}
	}
	return true
}

// Checks packet 0: SHA-256(password), padding length, padding.
func (s *session) checkAuth(rec []byte) error {
	if len(rec) < 34 {
		return fmt.Errorf("authentication packet of %d bytes", len(rec))
	}
	want := sha256.Sum256([]byte(*passwordFlag))
	if subtle.ConstantTimeCompare(rec[:32], want[:]) != 1 {
		return errors.New("password")
	}
	p := int(binary.BigEndian.Uint16(rec[32:34]))
	if len(rec) != 34+p {
		return fmt.Errorf("authentication packet of %d bytes announces %d padding bytes", len(rec), p)
	}
	rule, ok := s.sch.first(0)
	switch {
	case !ok || rule.check:
		if p != 0 {
			return fmt.Errorf("packet 0 padding %d, the scheme asks for none", p)
		}
	case p < rule.lo || p > rule.hi:
		return fmt.Errorf("packet 0 padding %d outside %d-%d", p, rule.lo, rule.hi)
	}
	s.logf("AUTH ok padding=%d", p)
	s.logf("PACKET 0 bytes=%d pad=%d", len(rec), p)
	return nil
}

func parseSettings(text string) (map[string]string, error) {
	out := map[string]string{}
	if strings.HasSuffix(text, "\n") {
		return nil, errors.New("settings end with a newline")
	}
	for _, line := range strings.Split(text, "\n") {
		kv := strings.SplitN(line, "=", 2)
		if len(kv) != 2 {
			return nil, fmt.Errorf("settings line %q", line)
		}
		if _, dup := out[kv[0]]; dup {
			return nil, fmt.Errorf("settings key %q twice", kv[0])
		}
		out[kv[0]] = kv[1]
	}
	return out, nil
}

// A SOCKS address: the host text, the port and the bytes after it.
func parseAddress(b []byte) (string, int, []byte, error) {
	if len(b) < 1 {
		return "", 0, nil, errors.New("empty address")
	}
	var host string
	var rest []byte
	switch b[0] {
	case 1:
		if len(b) < 1+4+2 {
			return "", 0, nil, errors.New("short IPv4 address")
		}
		host, rest = net.IP(b[1:5]).String(), b[5:]
	case 3:
		if len(b) < 2 || len(b) < 2+int(b[1])+2 {
			return "", 0, nil, errors.New("short domain address")
		}
		if b[1] == 0 {
			return "", 0, nil, errors.New("empty domain")
		}
		host, rest = string(b[2:2+int(b[1])]), b[2+int(b[1]):]
	case 4:
		if len(b) < 1+16+2 {
			return "", 0, nil, errors.New("short IPv6 address")
		}
		host, rest = net.IP(b[1:17]).String(), b[17:]
	default:
		return "", 0, nil, fmt.Errorf("address type %d", b[0])
	}
	return host, int(binary.BigEndian.Uint16(rest[:2])), rest[2:], nil
}

// Checks a padding frame against the first item of the packet's scheme entry, given the size
// of the data frame before it. Returns the padding length for the log.
func (s *session) checkPadded(n uint32, frames []frame, total int) (int, error) {
	if len(frames) == 0 || frames[0].cmd != cmdPSH || frames[0].sid != 1 {
		return 0, fmt.Errorf("packet %d does not start with a data frame of stream 1", n)
	}
	dataFrame := headerLen + len(frames[0].data)
	rule, ok := s.sch.first(n)
	padded := ok && !rule.check && n < s.sch.stop
	if len(frames) == 1 {
		if padded && dataFrame < rule.lo {
			return -1, fmt.Errorf("packet %d of %d bytes without padding, the scheme asks for %d-%d", n, total, rule.lo, rule.hi)
		}
		return -1, nil
	}
	if len(frames) != 2 {
		return 0, fmt.Errorf("packet %d holds %d frames", n, len(frames))
	}
	p := frames[1]
	if p.cmd == cmdHeartResp {
		return 0, fmt.Errorf("heartbeat reply in packet %d while padding applies", n)
	}
	if p.cmd != cmdWaste || p.sid != 1 || !allZero(p.data) {
		return 0, fmt.Errorf("packet %d: second frame is not a zero-filled padding frame of stream 1", n)
	}
	if !padded {
		return 0, fmt.Errorf("packet %d padded, the scheme pads no such packet", n)
	}
	// The drawn size t lies in lo..hi; the padding frame is there because the data frame was
	// below t, and fills the packet up to t, or is empty when t is within 7 bytes of it.
	if dataFrame >= rule.hi {
		return 0, fmt.Errorf("packet %d padded although its data frame (%d) reaches %d", n, dataFrame, rule.hi)
	}
	// One padding frame carries at most maxFrameData bytes, which bounds the packet.
	lo, hi := min(rule.lo, dataFrame+headerLen+maxFrameData), min(rule.hi, dataFrame+headerLen+maxFrameData)
	if len(p.data) > 0 && (total < lo || total > hi) {
		return 0, fmt.Errorf("packet %d of %d bytes outside %d-%d", n, total, lo, hi)
	}
	if len(p.data) == 0 && dataFrame+headerLen < rule.lo {
		return 0, fmt.Errorf("packet %d: empty padding frame, yet %d bytes are below %d", n, total, rule.lo)
	}
	return len(p.data), nil
}

// Checks packet 1 and opens the stream.
func (s *session) checkFirst(rec []byte) error {
	frames, err := splitFrames(rec)
	if err != nil {
		return fmt.Errorf("packet 1: %v", err)
	}
	if len(frames) != 4 {
		return fmt.Errorf("packet 1 holds %d frames, not 4", len(frames))
	}
	set, syn, addr, pad := frames[0], frames[1], frames[2], frames[3]
	if set.cmd != cmdSettings || set.sid != 0 {
		return fmt.Errorf("packet 1 frame 1: command %d stream %d", set.cmd, set.sid)
	}
	kv, err := parseSettings(string(set.data))
	if err != nil {
		return err
	}
	if len(kv) != 3 || kv["v"] != "2" || kv["client"] == "" || kv["padding-md5"] == "" {
		return fmt.Errorf("settings %q", string(set.data))
	}
	if *clientFlag != "" && kv["client"] != *clientFlag {
		return fmt.Errorf("client %q, want %q", kv["client"], *clientFlag)
	}
	s.logf("SETTINGS v=%s client=%s padding-md5=%s", kv["v"], kv["client"], kv["padding-md5"])
	if kv["padding-md5"] != s.sch.md5 {
		return fmt.Errorf("padding-md5 %s, the scheme in force is %s", kv["padding-md5"], s.sch.md5)
	}
	// A server for version 2 clients answers with its own settings.
	if err := s.send(encodeFrame(cmdServerSet, 0, []byte("v=2"))); err != nil {
		return err
	}
	if syn.cmd != cmdSYN || syn.sid != 1 || len(syn.data) != 0 {
		return fmt.Errorf("packet 1 frame 2: command %d stream %d, %d bytes", syn.cmd, syn.sid, len(syn.data))
	}
	if addr.cmd != cmdPSH || addr.sid != 1 {
		return fmt.Errorf("packet 1 frame 3: command %d stream %d", addr.cmd, addr.sid)
	}
	host, port, rest, err := parseAddress(addr.data)
	if err != nil {
		return err
	}
	if len(rest) != 0 {
		return fmt.Errorf("%d bytes after the target address", len(rest))
	}
	if pad.cmd != cmdWaste || pad.sid != 1 || !allZero(pad.data) {
		return errors.New("packet 1 frame 4 is not a zero-filled padding frame of stream 1")
	}
	rule, ok := s.sch.first(1)
	if !ok || rule.check {
		if len(pad.data) != 0 {
			return fmt.Errorf("packet 1 padding %d, the scheme asks for none", len(pad.data))
		}
	} else if lo, hi := min(rule.lo, maxFrameData), min(rule.hi, maxFrameData); len(pad.data) < lo || len(pad.data) > hi {
		// A size beyond what one frame carries gives a full padding frame.
		return fmt.Errorf("packet 1 padding %d outside %d-%d", len(pad.data), lo, hi)
	}
	s.logf("PACKET 1 bytes=%d pad=%d", len(rec), len(pad.data))
	return s.open(host, port)
}

func (s *session) open(host string, port int) error {
	if host == *echoHost {
		s.echo = true
		s.logf("TARGET ECHO")
		return s.send(encodeFrame(cmdSYNACK, 1, nil))
	}
	ip := net.ParseIP(host)
	if host != "localhost" && (ip == nil || !ip.IsLoopback()) {
		return fmt.Errorf("target %s is not on this machine", host)
	}
	hostPort := net.JoinHostPort(host, strconv.Itoa(port))
	s.logf("TARGET %s", hostPort)
	t, err := net.DialTimeout("tcp", hostPort, 5*time.Second)
	if err != nil {
		// A version 2 SYN-ACK with data reports the failure, then the stream is closed.
		s.send(encodeFrame(cmdSYNACK, 1, []byte(err.Error())), encodeFrame(cmdFIN, 1, nil))
		return fmt.Errorf("dial %s: %v", hostPort, err)
	}
	s.target = t
	s.relayed = make(chan struct{})
	if err := s.send(encodeFrame(cmdSYNACK, 1, nil)); err != nil {
		return err
	}
	go func() {
		defer close(s.relayed)
		buf := make([]byte, 32*1024)
		for {
			t.SetReadDeadline(time.Now().Add(idleLimit))
			n, err := t.Read(buf)
			if n > 0 {
				if s.sendData(buf[:n]) != nil {
					return
				}
			}
			if err != nil {
				s.send(encodeFrame(cmdFIN, 1, nil))
				return
			}
		}
	}()
	return nil
}

func min(a, b int) int {
	if a < b {
		return a
	}
	return b
}

func splitPayload() []byte {
	b := make([]byte, 300)
	for i := range b {
		b[i] = byte(i * 7)
	}
	return b
}

func (s *session) control(line string) error {
	name := strings.TrimSuffix(strings.TrimPrefix(line, "CMD "), "\n")
	s.logf("CMD %s", name)
	switch name {
	case "scheme update", "scheme default":
		next := initialScheme
		if name == "scheme update" {
			next = updateScheme
		}
		if next == nil {
			return errors.New("no -update-scheme given")
		}
		schemeMu.Lock()
		current = next
		schemeMu.Unlock()
		return s.send(encodeFrame(cmdUpdateScheme, 0, next.raw), encodeFrame(cmdPSH, 1, []byte("OK scheme\n")))
	case "heartbeat":
		return s.send(encodeFrame(cmdHeartReq, 0, nil), encodeFrame(cmdPSH, 1, []byte("OK heartbeat\n")))
	case "fin":
		return s.send(encodeFrame(cmdFIN, 1, nil))
	case "alert":
		return s.send(encodeFrame(cmdAlert, 0, []byte("test alert")))
	case "empty":
		return s.send(encodeFrame(cmdPSH, 1, nil), encodeFrame(cmdPSH, 1, []byte("after-empty")))
	case "noise":
		return s.send(encodeFrame(cmdWaste, 1, bytes.Repeat([]byte{0}, 100)),
			encodeFrame(cmdSYNACK, 1, nil), encodeFrame(cmdServerSet, 0, []byte("v=2")),
			encodeFrame(42, 1, []byte("unknown")), encodeFrame(cmdPSH, 1, []byte("after-noise")))
	case "split":
		f := encodeFrame(cmdPSH, 1, splitPayload())
		return s.send(f[:3], f[3:150], f[150:])
	}
	return fmt.Errorf("unknown control line %q", line)
}

// Acts on a frame of the stream after packet 1.
func (s *session) handle(f frame, n uint32) error {
	switch f.cmd {
	case cmdPSH:
		if f.sid != 1 {
			return fmt.Errorf("data for stream %d", f.sid)
		}
		if s.echo {
			if bytes.HasPrefix(f.data, []byte("CMD ")) && bytes.HasSuffix(f.data, []byte("\n")) {
				return s.control(string(f.data))
			}
			if len(f.data) == 0 {
				return nil
			}
			return s.sendData(append([]byte(nil), f.data...))
		}
		s.target.SetWriteDeadline(time.Now().Add(idleLimit))
		_, err := s.target.Write(f.data)
		return err
	case cmdWaste:
		if n >= s.sch.stop {
			return fmt.Errorf("padding frame in packet %d, after stop %d", n, s.sch.stop)
		}
		return nil
	case cmdHeartResp:
		if n < s.sch.stop {
			return fmt.Errorf("heartbeat reply in packet %d while padding applies", n)
		}
		s.logf("HEARTBEAT-REPLY packet=%d", n)
		return nil
	case cmdFIN:
		s.logf("FIN")
		return nil
	}
	return fmt.Errorf("command %d from the client", f.cmd)
}

func (s *session) run() error {
	if err := s.conn.Handshake(); err != nil {
		return fmt.Errorf("handshake: %v", err)
	}
	buf := make([]byte, 1<<17)
	rec, err := s.readRecord(buf)
	if err != nil {
		return fmt.Errorf("packet 0: %v", err)
	}
	if err := s.checkAuth(rec); err != nil {
		return err
	}
	if rec, err = s.readPacket(buf); err != nil {
		return fmt.Errorf("packet 1: %v", err)
	}
	if err := s.checkFirst(rec); err != nil {
		return err
	}
	for s.packet = 2; ; s.packet++ {
		rec, err := s.readRecord(buf)
		if err == io.EOF || err == io.ErrUnexpectedEOF {
			if len(s.pending) != 0 {
				return fmt.Errorf("end inside a frame (%d bytes)", len(s.pending))
			}
			// The client is done sending: pass that on and let the target's answer finish.
			if s.target != nil {
				if tc, ok := s.target.(*net.TCPConn); ok {
					tc.CloseWrite()
				}
				select {
				case <-s.relayed:
				case <-time.After(idleLimit):
				}
			}
			return nil
		}
		if err != nil {
			return err
		}
		var frames []frame
		if s.packet < s.sch.stop {
			if rec, err = s.completePacket(buf, rec); err != nil {
				return fmt.Errorf("packet %d: %v", s.packet, err)
			}
			frames, _ = splitFrames(rec)
			pad, err := s.checkPadded(s.packet, frames, len(rec))
			if err != nil {
				return err
			}
			s.logf("PACKET %d bytes=%d pad=%d", s.packet, len(rec), pad)
		} else {
			s.pending = append(s.pending, rec...)
			for len(s.pending) >= headerLen {
				n := int(binary.BigEndian.Uint16(s.pending[5:7]))
				if len(s.pending) < headerLen+n {
					break
				}
				frames = append(frames, frame{s.pending[0], binary.BigEndian.Uint32(s.pending[1:5]),
					append([]byte(nil), s.pending[headerLen:headerLen+n]...)})
				s.pending = s.pending[headerLen+n:]
			}
			if len(rec) < 1024 {
				s.logf("PACKET %d bytes=%d pad=-1", s.packet, len(rec))
			}
		}
		for _, f := range frames {
			if err := s.handle(f, s.packet); err != nil {
				return err
			}
		}
	}
}

func loadScheme(path string) *scheme {
	raw, err := os.ReadFile(path)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	s, err := parseScheme(raw)
	if err != nil {
		fmt.Fprintln(os.Stderr, path, err)
		os.Exit(2)
	}
	return s
}

func main() {
	flag.Parse()
	if *certFlag == "" || *keyFlag == "" || *schemeFlag == "" {
		fmt.Fprintln(os.Stderr, "-cert, -key and -scheme are required")
		os.Exit(2)
	}
	initialScheme = loadScheme(*schemeFlag)
	current = initialScheme
	if *updateFlag != "" {
		updateScheme = loadScheme(*updateFlag)
	}
	cert, err := tls.LoadX509KeyPair(*certFlag, *keyFlag)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	logf("LISTEN %d", ln.Addr().(*net.TCPAddr).Port)
	config := &tls.Config{Certificates: []tls.Certificate{cert}, MinVersion: tls.VersionTLS12}
	for id := 1; ; id++ {
		c, err := ln.Accept()
		if err != nil {
			return
		}
		go func(id int, c net.Conn) {
			s := &session{id: id, conn: tls.Server(c, config), sch: currentScheme()}
			if err := s.run(); err != nil {
				s.logf("REJECT %v", err)
			}
			if s.target != nil {
				s.target.Close()
			}
			s.conn.Close()
			s.logf("CLOSE")
		}(id, c)
	}
}
