// A Kelmor access gateway for the client's tests, written from the protocol's wire description
// alone (Go standard library only). It checks every field of what it receives and reports on
// stderr ("LOGIN <user> <ip>", "REJECT <user> <reason>", "BAD <what>", "ECHO", "CLOSE",
// "DATA <len>"), so a test can see what the client sent.
//
// It listens on -listen (UDP; by default 127.0.0.1 and a port of its own choosing) and prints
// "LISTEN <port>" on stdout when ready.
//
// Lines on stdin control a running gateway (each is answered on stderr with "CONTROL <what> <n>",
// n being the number of sessions it touched):
//
//	close              send CLOSE to every session and forget it (the client logs in again)
//	ip A.B.C.D         the next login gets this tunnel address
//	stray              send every session an IPv4/UDP packet addressed to another address than its
//	                   own (to the port its last UDP packet came from); the client must drop it
//	stats              print "STATS data <n> fragments <n> stray <n>": DATA packets received,
//	                   FRAGMENTs and stray packets sent
//
//	-tag N             the 2-byte tag constant (hashed high byte first)
//	-user u:p:s        an account (user, password, salt); repeatable
//	-reject u=text     answer this user's OPEN with OPENREJ carrying text; repeatable
//	-silent            never answer anything
//	-ip A.B.C.D        first tunnel address handed out (each login gets the next one)
//	-same-ip           every login gets the first address
//	-method N          the data method the gateway chooses (default: what the client asked)
//	-mtu N             MTU attribute of OPENACK (0: none)
//	-fragment-over N   DATA payloads longer than N bytes go to the client as two FRAGMENTs
//	-tun NAME          hand inner packets to a new TUN device NAME (address -tun-addr) and send
//	                   what the kernel routes there back through the tunnel; without it, UDP
//	                   packets are echoed back with addresses and ports swapped
//	-split N           IPv4 packets from the TUN device longer than N bytes go to the client as
//	                   IPv4 fragments of at most N bytes (the tunnel side's MTU; DF is not
//	                   honoured, as a tunnel that splits what it encapsulates); 0: never
//	-listen A:P        UDP address to listen on (default 127.0.0.1:0)
//	-quiet             no "DATA" line per packet (bulk transfers)
//	-vectors           print test vectors of the tag, the credential block and the data ciphers,
//	                   then exit
//	-delay D           hold every inner packet on its way to the client for D (e.g. 20ms), in
//	                   order: a fixed added round-trip time where the kernel has no netem
//	-late-ack          answer the first OPEN from each address only after the next OPEN from it
//	                   has arrived (an OPENACK slower than the client's wait, which sends OPEN
//	                   again): both are answered then, in order
//
// An OPEN from an address whose session was opened for the same user and data method is the
// client sending OPEN again because the answer was late or lost: it is answered with that session
// ("REPEAT <user> <ip>"), not with a new one that would leave the client, which keeps the first
// OPENACK it gets, with a session the gateway no longer knows. A DATA or ECHO packet from a
// session's address with another session identity is reported as "BAD session".
package main

import (
	"bufio"
	"bytes"
	"crypto/aes"
	"crypto/md5"
	"encoding/binary"
	"encoding/hex"
	"flag"
	"fmt"
	"math/rand"
	"net"
	"os"
	"os/exec"
	"strings"
	"sync"
	"syscall"
	"time"
	"unsafe"
)

type strList []string

func (s *strList) String() string     { return strings.Join(*s, ",") }
func (s *strList) Set(v string) error { *s = append(*s, v); return nil }

var (
	tagConst     = flag.Uint("tag", 0x5a4b, "tag constant")
	users        strList
	rejects      strList
	silent       = flag.Bool("silent", false, "never answer")
	firstIP      = flag.String("ip", "10.0.0.2", "first tunnel address")
	sameIP       = flag.Bool("same-ip", false, "every login gets the first address")
	methodFlag   = flag.Int("method", -1, "data method the gateway picks")
	mtuFlag      = flag.Int("mtu", 1400, "MTU attribute")
	fragmentOver = flag.Int("fragment-over", 0, "fragment DATA payloads over this length")
	tunName      = flag.String("tun", "", "TUN device")
	tunAddr      = flag.String("tun-addr", "10.0.0.1/24", "TUN address")
	vectors      = flag.Bool("vectors", false, "print test vectors")
	listenAddr   = flag.String("listen", "127.0.0.1:0", "UDP listen address")
	quiet        = flag.Bool("quiet", false, "no DATA lines")
	splitOver    = flag.Int("split", 0, "split IPv4 packets from the TUN device over this length")
	lateAck      = flag.Bool("late-ack", false, "answer an address's first OPEN after its second")
)

type account struct{ password, salt string }

type session struct {
	id     [6]byte
	user   string
	method byte
	key    [16]byte
	ip     net.IP
	addr   *net.UDPAddr
	// The last UDP flow the client sent: its source port, the destination address and port.
	udpSrc  uint16
	udpDst  net.IP
	udpDstP uint16
}

var (
	mu        sync.Mutex
	accounts  = map[string]account{}
	rejectFor = map[string]string{}
	byAddr    = map[string]*session{}
	byIP      = map[string]*session{}
	nextIP    net.IP
	conn      *net.UDPConn
	tunFile   *os.File
	fragID    uint32
	// Every address each account was given.
	assigned = map[string]map[string]bool{}
	// Counters for "stats".
	dataIn, fragsOut, strayOut int
	// -late-ack: the OPENACKs held back per client address (an entry, even empty, once one was).
	heldAcks = map[string][][]byte{}
)

func logf(format string, a ...interface{}) { fmt.Fprintf(os.Stderr, format+"\n", a...) }

func sign(head []byte) []byte {
	h := md5.New()
	h.Write(head[:8])
	h.Write([]byte{byte(*tagConst >> 8), byte(*tagConst)})
	return h.Sum(nil)
}

func controlPacket(typ, aux byte, id [6]byte, body []byte) []byte {
	p := make([]byte, 8, 24+len(body))
	p[0], p[1] = typ, aux
	copy(p[2:8], id[:])
	p = append(p, sign(p)...)
	return append(p, body...)
}

func credentialKey(user, salt string) []byte {
	h := md5.New()
	h.Write([]byte{byte(*tagConst >> 8), byte(*tagConst)})
	h.Write([]byte(user))
	h.Write([]byte(salt))
	return h.Sum(nil)
}

func dataKey(user, password string) [16]byte { return md5.Sum([]byte(user + password)) }

// seal / open of DATA payloads: none, xor with key[i%8], aes-128 per block after zero padding.
func seal(method byte, key [16]byte, p []byte) []byte {
	out := append([]byte(nil), p...)
	switch method {
	case 1:
		for i := range out {
			out[i] ^= key[i%8]
		}
	case 2:
		for len(out)%16 != 0 {
			out = append(out, 0)
		}
		b, _ := aes.NewCipher(key[:])
		for i := 0; i < len(out); i += 16 {
			b.Encrypt(out[i:i+16], out[i:i+16])
		}
	}
	return out
}

func open(method byte, key [16]byte, p []byte) ([]byte, bool) {
	out := append([]byte(nil), p...)
	switch method {
	case 1:
		for i := range out {
			out[i] ^= key[i%8]
		}
	case 2:
		if len(out)%16 != 0 {
			return nil, false
		}
		b, _ := aes.NewCipher(key[:])
		for i := 0; i < len(out); i += 16 {
			b.Decrypt(out[i:i+16], out[i:i+16])
		}
	}
	return out, true
}

func hexOrDash(b []byte) string {
	if len(b) == 0 {
		return "-"
	}
	return hex.EncodeToString(b)
}

func printVectors() {
	head := []byte{21, 1, 0xA1, 0xA2, 0xB1, 0xB2, 0xB3, 0xB4}
	fmt.Printf("tag %x %x\n", head, sign(head))
	for _, c := range [][3]string{{"alice", "pw", "s"}, {strings.Repeat("u", 300), "0123456789abcdefXYZ", ""}} {
		k := credentialKey(c[0], c[2])
		block := make([]byte, 16)
		copy(block, c[1])
		b, _ := aes.NewCipher(k)
		b.Encrypt(block, block)
		fmt.Printf("credential %s %s %s %x\n", hexOrDash([]byte(c[0])), hexOrDash([]byte(c[1])), hexOrDash([]byte(c[2])), block)
	}
	for _, n := range []int{0, 3, 9, 16, 20, 1400} {
		p := make([]byte, n)
		for i := range p {
			p[i] = byte(i*7 + 1)
		}
		for m := byte(0); m <= 2; m++ {
			fmt.Printf("data %d %s %s\n", m, hexOrDash(p), hexOrDash(seal(m, dataKey("alice", "secret"), p)))
		}
	}
}

// ---- OPEN ----

func handleOpen(pkt []byte, from *net.UDPAddr) {
	if len(pkt) < 24 || !bytes.Equal(pkt[8:24], sign(pkt)) {
		logf("BAD open tag")
		return
	}
	if !bytes.Equal(pkt[2:8], make([]byte, 6)) {
		logf("BAD open session")
		return
	}
	body := pkt[24:]
	want := []byte{3, 1, 2, 8}
	var mtu uint16
	var user string
	var block []byte
	var method byte
	for i, t := range want {
		if len(body) < 2 || body[0] != t || int(body[1]) < 2 || int(body[1]) > len(body) {
			logf("BAD open attribute %d", i)
			return
		}
		v := body[2:body[1]]
		switch t {
		case 3:
			if len(v) != 2 {
				logf("BAD open mtu")
				return
			}
			mtu = binary.BigEndian.Uint16(v)
		case 1:
			if len(v) > 253 {
				logf("BAD open user length")
				return
			}
			user = string(v)
		case 2:
			if len(v) != 16 {
				logf("BAD open credential length")
				return
			}
			block = v
		case 8:
			if len(v) != 1 || v[0] > 2 {
				logf("BAD open method")
				return
			}
			method = v[0]
		}
		body = body[body[1]:]
	}
	if len(body) != 0 {
		logf("BAD open trailing bytes")
		return
	}
	if pkt[1] != method {
		logf("BAD open aux %d method %d", pkt[1], method)
		return
	}
	if mtu < 576 || mtu > 1500 {
		logf("BAD open mtu %d", mtu)
		return
	}
	// The user name on the wire may be cut to 253 bytes; find the account it starts.
	var acc account
	var full string
	found := false
	mu.Lock()
	for u, a := range accounts {
		if u == user || (len(user) == 253 && strings.HasPrefix(u, user)) {
			acc, full, found = a, u, true
		}
	}
	reason, rejected := rejectFor[user]
	mu.Unlock()
	var zero [6]byte
	if rejected {
		logf("REJECT %s %s", user, reason)
		body := append([]byte{16, byte(2 + len(reason))}, reason...)
		conn.WriteToUDP(controlPacket(17, 0, zero, body), from)
		return
	}
	if !found {
		logf("REJECT %s unknown", user)
		conn.WriteToUDP(controlPacket(17, 0, zero, []byte("invalid username")), from)
		return
	}
	plain := make([]byte, 16)
	b, _ := aes.NewCipher(credentialKey(full, acc.salt))
	b.Decrypt(plain, block)
	wantPw := make([]byte, 16)
	copy(wantPw, acc.password)
	if !bytes.Equal(plain, wantPw) {
		logf("REJECT %s password", user)
		conn.WriteToUDP(controlPacket(17, 0, zero, []byte("invalid password")), from)
		return
	}
	if *methodFlag >= 0 {
		method = byte(*methodFlag)
	}
	mu.Lock()
	old := byAddr[from.String()]
	mu.Unlock()
	if old != nil && old.user == full && old.method == method {
		logf("REPEAT %s %s", user, old.ip)
		answerOpen(old, from)
		return
	}
	s := &session{user: full, method: method, key: dataKey(full, acc.password), addr: from}
	rand.Read(s.id[:])
	mu.Lock()
	s.ip = append(net.IP(nil), nextIP...)
	if !*sameIP {
		nextIP[3]++
	}
	if old := byAddr[from.String()]; old != nil {
		delete(byIP, old.ip.String())
	}
	byAddr[from.String()] = s
	byIP[s.ip.String()] = s
	if assigned[full] == nil {
		assigned[full] = map[string]bool{}
	}
	assigned[full][s.ip.String()] = true
	mu.Unlock()
	logf("LOGIN %s %s", user, s.ip)
	answerOpen(s, from)
}

// answerOpen sends the session's OPENACK; with -late-ack the first answer to an address waits for
// the next OPEN from it.
func answerOpen(s *session, from *net.UDPAddr) {
	attrs := []byte{4, 6}
	attrs = append(attrs, s.ip...)
	attrs = append(attrs, 6, 6, 10, 0, 0, 1, 8, 3, s.method)
	if *mtuFlag > 0 {
		attrs = append(attrs, 3, 4, byte(*mtuFlag>>8), byte(*mtuFlag))
	}
	ack := controlPacket(18, 0, s.id, attrs)
	if *lateAck {
		mu.Lock()
		key := from.String()
		held, seen := heldAcks[key]
		if !seen {
			heldAcks[key] = [][]byte{ack}
			mu.Unlock()
			logf("HELD %s", s.ip)
			return
		}
		heldAcks[key] = nil
		mu.Unlock()
		for _, h := range held {
			conn.WriteToUDP(h, from)
		}
	}
	conn.WriteToUDP(ack, from)
}

// ---- session packets ----

func sessionOf(pkt []byte, from *net.UDPAddr) *session {
	mu.Lock()
	defer mu.Unlock()
	s := byAddr[from.String()]
	if s == nil {
		return nil
	}
	if !bytes.Equal(pkt[2:8], s.id[:]) {
		logf("BAD session %x from %v (its session is %x)", pkt[2:8], from, s.id[:])
		return nil
	}
	return s
}

// The -delay line: packets to the client wait out the delay in order.
var (
	delay     = flag.Duration("delay", 0, "hold every packet to the client this long")
	delayLine chan held
	delayOnce sync.Once
)

type held struct {
	due time.Time
	s   *session
	ip  []byte
}

func runDelayLine() {
	for h := range delayLine {
		if d := time.Until(h.due); d > 0 {
			time.Sleep(d)
		}
		sendToClient(h.s, h.ip)
	}
}

// toClient sends an inner packet to the client, after -delay when set.
func toClient(s *session, ip []byte) {
	if *delay > 0 {
		delayOnce.Do(func() {
			delayLine = make(chan held, 1<<16)
			go runDelayLine()
		})
		delayLine <- held{time.Now().Add(*delay), s, ip}
		return
	}
	sendToClient(s, ip)
}

func sendToClient(s *session, ip []byte) {
	payload := seal(s.method, s.key, ip)
	typ := byte(25)
	if s.method != 0 {
		typ = 32
	}
	if *fragmentOver > 0 && len(payload) > *fragmentOver && len(payload) <= 4094 {
		mu.Lock()
		fragID++
		id := fragID
		mu.Unlock()
		half := len(payload) / 2
		for i, part := range [][]byte{payload[:half], payload[half:]} {
			p := make([]byte, 16, 16+len(part))
			p[0], p[1] = 34, s.method
			copy(p[2:8], s.id[:])
			binary.BigEndian.PutUint32(p[8:], id)
			binary.LittleEndian.PutUint32(p[12:], uint32(i)|uint32(len(part))<<15)
			conn.WriteToUDP(append(p, part...), s.addr)
		}
		mu.Lock()
		fragsOut += 2
		mu.Unlock()
		return
	}
	p := make([]byte, 8, 8+len(payload))
	p[0], p[1] = typ, s.method
	copy(p[2:8], s.id[:])
	conn.WriteToUDP(append(p, payload...), s.addr)
}

func checksum(b []byte) uint16 {
	var sum uint32
	for i := 0; i+1 < len(b); i += 2 {
		sum += uint32(b[i])<<8 | uint32(b[i+1])
	}
	for sum>>16 != 0 {
		sum = sum&0xffff + sum>>16
	}
	return ^uint16(sum)
}

func handleData(pkt []byte, s *session) {
	sealed := pkt[0] == 24
	if sealed && pkt[1] != s.method {
		logf("BAD data aux")
		return
	}
	if !sealed && s.method != 0 {
		logf("BAD plain data in an enciphered session")
		return
	}
	ip, ok := open(map[bool]byte{true: s.method, false: 0}[sealed], s.key, pkt[8:])
	if !ok || len(ip) < 20 || ip[0]>>4 != 4 {
		logf("BAD data payload")
		return
	}
	total := int(binary.BigEndian.Uint16(ip[2:4]))
	if total < 20 || total > len(ip) || len(ip)-total > 15 {
		logf("BAD data length")
		return
	}
	ip = ip[:total]
	if !bytes.Equal(ip[12:16], s.ip.To4()) {
		// An address this account had before: what its old connections still send (the resets
		// of connections a new address ended). Dropped, as a gateway does; anything else is bad.
		mu.Lock()
		stale := assigned[s.user][net.IP(ip[12:16]).String()]
		mu.Unlock()
		if stale {
			logf("STALE data source %v", net.IP(ip[12:16]))
		} else {
			logf("BAD data source %v", net.IP(ip[12:16]))
		}
		return
	}
	mu.Lock()
	dataIn++
	ihl := int(ip[0]&15) * 4
	if ip[9] == 17 && ihl >= 20 && total >= ihl+8 && binary.BigEndian.Uint16(ip[6:8])&0x1fff == 0 {
		s.udpSrc = binary.BigEndian.Uint16(ip[ihl:])
		s.udpDst = append(net.IP(nil), ip[16:20]...)
		s.udpDstP = binary.BigEndian.Uint16(ip[ihl+2:])
	}
	mu.Unlock()
	if !*quiet {
		logf("DATA %d", total)
	}
	if tunFile != nil {
		tunFile.Write(ip)
		return
	}
	// Echo UDP back with addresses and ports swapped.
	if ip[9] != 17 {
		return
	}
	out := append([]byte(nil), ip...)
	copy(out[12:16], ip[16:20])
	copy(out[16:20], ip[12:16])
	copy(out[ihl:ihl+2], ip[ihl+2:ihl+4])
	copy(out[ihl+2:ihl+4], ip[ihl:ihl+2])
	out[ihl+6], out[ihl+7] = 0, 0
	out[10], out[11] = 0, 0
	binary.BigEndian.PutUint16(out[10:12], checksum(out[:ihl]))
	toClient(s, out)
}

func serve() {
	buf := make([]byte, 65536)
	for {
		n, from, err := conn.ReadFromUDP(buf)
		if err != nil {
			continue
		}
		pkt := append([]byte(nil), buf[:n]...)
		if *silent || n < 8 {
			continue
		}
		switch pkt[0] {
		case 19:
			handleOpen(pkt, from)
		case 21:
			s := sessionOf(pkt, from)
			if s == nil || n != 44 || !bytes.Equal(pkt[8:24], sign(pkt)) {
				logf("BAD echo")
				continue
			}
			logf("ECHO")
			conn.WriteToUDP(controlPacket(22, 0, s.id, pkt[24:32]), from)
		case 23:
			if n != 24 || !bytes.Equal(pkt[8:24], sign(pkt)) {
				logf("BAD close")
				continue
			}
			logf("CLOSE")
			mu.Lock()
			if s := byAddr[from.String()]; s != nil && bytes.Equal(pkt[2:8], s.id[:]) {
				delete(byAddr, from.String())
				delete(byIP, s.ip.String())
			}
			mu.Unlock()
		case 20, 24:
			if s := sessionOf(pkt, from); s != nil {
				handleData(pkt, s)
			}
		default:
			logf("BAD type %d", pkt[0])
		}
	}
}

// ---- TUN ----

// splitIPv4 cuts an IPv4 packet longer than mtu into fragments of at most mtu bytes (payload
// pieces a multiple of 8 bytes, offsets and the more-fragments flag set, DF cleared, header
// checksums new). Shorter packets, and anything that is not a sound IPv4 packet, pass whole.
func splitIPv4(ip []byte, mtu int) [][]byte {
	if mtu <= 0 || len(ip) <= mtu || len(ip) < 20 || ip[0]>>4 != 4 {
		return [][]byte{ip}
	}
	ihl := int(ip[0]&15) * 4
	total := int(binary.BigEndian.Uint16(ip[2:4]))
	if ihl < 20 || total < ihl || total > len(ip) || mtu-ihl < 8 {
		return [][]byte{ip}
	}
	word := binary.BigEndian.Uint16(ip[6:8])
	more := word&0x2000 != 0
	offset := int(word&0x1fff) * 8
	body := ip[ihl:total]
	step := (mtu - ihl) &^ 7
	var out [][]byte
	for at := 0; at < len(body); at += step {
		end := at + step
		last := end >= len(body)
		if last {
			end = len(body)
		}
		f := make([]byte, ihl+end-at)
		copy(f, ip[:ihl])
		copy(f[ihl:], body[at:end])
		binary.BigEndian.PutUint16(f[2:4], uint16(len(f)))
		w := uint16((offset + at) / 8)
		if !last || more {
			w |= 0x2000
		}
		binary.BigEndian.PutUint16(f[6:8], w)
		f[10], f[11] = 0, 0
		binary.BigEndian.PutUint16(f[10:12], checksum(f[:ihl]))
		out = append(out, f)
	}
	return out
}

// openTun attaches a new TUN device. The descriptor stays blocking and out of Go's poller: a
// descriptor of /dev/net/tun polls as an error until TUNSETIFF has attached it, and a poller that
// saw that error (os.OpenFile registers the descriptor at once, so it depends on when the
// poller's thread looks) fails every later read with "not pollable".
func openTun(name string) (*os.File, error) {
	fd, err := syscall.Open("/dev/net/tun", syscall.O_RDWR|syscall.O_CLOEXEC, 0)
	if err != nil {
		return nil, err
	}
	var req [40]byte
	copy(req[:16], name)
	*(*uint16)(unsafe.Pointer(&req[16])) = 0x0001 | 0x1000 // IFF_TUN | IFF_NO_PI
	if _, _, e := syscall.Syscall(syscall.SYS_IOCTL, uintptr(fd), 0x400454ca, uintptr(unsafe.Pointer(&req[0]))); e != 0 {
		syscall.Close(fd)
		return nil, e
	}
	f := os.NewFile(uintptr(fd), "/dev/net/tun")
	for _, args := range [][]string{{"addr", "add", *tunAddr, "dev", name}, {"link", "set", name, "up"}} {
		if out, err := exec.Command("ip", args...).CombinedOutput(); err != nil {
			f.Close()
			return nil, fmt.Errorf("ip %v: %v %s", args, err, out)
		}
	}
	return f, nil
}

func readTun() {
	buf := make([]byte, 65536)
	for {
		n, err := tunFile.Read(buf)
		if err != nil {
			logf("BAD tun read: %v", err)
			return
		}
		if n < 20 || buf[0]>>4 != 4 {
			continue
		}
		mu.Lock()
		s := byIP[net.IP(buf[16:20]).String()]
		mu.Unlock()
		if s != nil {
			for _, p := range splitIPv4(append([]byte(nil), buf[:n]...), *splitOver) {
				toClient(s, p)
			}
		}
	}
}

// ---- control ----

// strayPacket is an IPv4/UDP packet from the session's last UDP destination to the session's UDP
// port, but addressed to another tunnel address than the session's own.
func strayPacket(s *session) []byte {
	src := net.IPv4(10, 0, 0, 1).To4()
	sport, dport := uint16(9), uint16(9)
	if s.udpDst != nil {
		src, sport, dport = s.udpDst, s.udpDstP, s.udpSrc
	}
	dst := append(net.IP(nil), s.ip.To4()...)
	dst[3] ^= 0x80
	payload := []byte("stray datagram for another address")
	p := make([]byte, 28+len(payload))
	p[0], p[8], p[9] = 0x45, 64, 17
	binary.BigEndian.PutUint16(p[2:], uint16(len(p)))
	copy(p[12:16], src)
	copy(p[16:20], dst)
	binary.BigEndian.PutUint16(p[10:], checksum(p[:20]))
	binary.BigEndian.PutUint16(p[20:], sport)
	binary.BigEndian.PutUint16(p[22:], dport)
	binary.BigEndian.PutUint16(p[24:], uint16(8+len(payload)))
	copy(p[28:], payload)
	return p
}

func control(line string) {
	f := strings.Fields(line)
	if len(f) == 0 {
		return
	}
	mu.Lock()
	sessions := make([]*session, 0, len(byAddr))
	for _, s := range byAddr {
		sessions = append(sessions, s)
	}
	mu.Unlock()
	switch {
	case f[0] == "close" && len(f) == 1:
		for _, s := range sessions {
			conn.WriteToUDP(controlPacket(23, s.method, s.id, nil), s.addr)
			mu.Lock()
			if byAddr[s.addr.String()] == s {
				delete(byAddr, s.addr.String())
			}
			if byIP[s.ip.String()] == s {
				delete(byIP, s.ip.String())
			}
			mu.Unlock()
		}
		logf("CONTROL close %d", len(sessions))
	case f[0] == "ip" && len(f) == 2 && net.ParseIP(f[1]).To4() != nil:
		mu.Lock()
		nextIP = net.ParseIP(f[1]).To4()
		mu.Unlock()
		logf("CONTROL ip %d", 0)
	case f[0] == "stray" && len(f) == 1:
		for _, s := range sessions {
			mu.Lock()
			p := strayPacket(s)
			strayOut++
			mu.Unlock()
			toClient(s, p)
		}
		logf("CONTROL stray %d", len(sessions))
	case f[0] == "stats" && len(f) == 1:
		mu.Lock()
		logf("STATS data %d fragments %d stray %d", dataIn, fragsOut, strayOut)
		mu.Unlock()
		logf("CONTROL stats %d", len(sessions))
	default:
		logf("BAD control %q", line)
	}
}

func readControl() {
	sc := bufio.NewScanner(os.Stdin)
	for sc.Scan() {
		control(sc.Text())
	}
}

func main() {
	flag.Var(&users, "user", "user:password:salt")
	flag.Var(&rejects, "reject", "user=reason")
	flag.Parse()
	if *vectors {
		printVectors()
		return
	}
	for _, u := range users {
		parts := strings.SplitN(u, ":", 3)
		for len(parts) < 3 {
			parts = append(parts, "")
		}
		accounts[parts[0]] = account{parts[1], parts[2]}
	}
	for _, r := range rejects {
		parts := strings.SplitN(r, "=", 2)
		if len(parts) == 2 {
			rejectFor[parts[0]] = parts[1]
		}
	}
	nextIP = net.ParseIP(*firstIP).To4()
	if nextIP == nil {
		logf("bad -ip")
		os.Exit(2)
	}
	if *tunName != "" {
		f, err := openTun(*tunName)
		if err != nil {
			logf("tun: %v", err)
			os.Exit(1)
		}
		tunFile = f
		go readTun()
	}
	laddr, err := net.ResolveUDPAddr("udp4", *listenAddr)
	if err != nil {
		logf("bad -listen: %v", err)
		os.Exit(2)
	}
	conn, err = net.ListenUDP("udp4", laddr)
	if err != nil {
		logf("listen: %v", err)
		os.Exit(1)
	}
	fmt.Printf("LISTEN %d\n", conn.LocalAddr().(*net.UDPAddr).Port)
	os.Stdout.Sync()
	go readControl()
	serve()
}
