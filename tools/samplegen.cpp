/*
 * Writes a sample ZARN database of Nugget Archive Files filled with syslog-like messages, the same
 * bytes for the same options whatever the thread count. The options are parsed and range-checked
 * first. GenerateSampleDatabase then plans every device from the run's seed (type, address, host,
 * application name and a device seed) and hands the devices to worker threads. Each worker pulls
 * the next device index and writes that device's folders and archives through its own
 * ArchiveStreamWriter and record buffer. Each message comes from a template of its device type,
 * parsed once into segments and rendered field by field from the device's own generator.
 * Per-device totals are summed after all threads join, and the first error stops any further
 * devices.
 */
#include "tools/samplegen.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "platform/civiltime.h"
#include "platform/filesystem.h"
#include "tools/archivewriter.h"

namespace zarn::sample {

namespace {

// ---------------------------------------------------------------------------
// Random numbers: every device draws from its own generator, seeded from the
// run's seed and the device's number, so scheduling never changes the output.

uint64_t SplitMix64(uint64_t& state) {
    // One SplitMix64 step: advances the caller's state by a fixed odd increment and returns a
    // mixed value of it, so repeated calls on one state give a sequence.
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Combines two values into one well-spread number. It is used for the device seeds (run seed with
// device number plus one), the device planner's seed and each message's time jitter.
uint64_t Mix(uint64_t a, uint64_t b) {
    uint64_t state = a ^ (b * 0xD1342543DE82EF95ull);
    return SplitMix64(state);
}

// xoshiro256**
class Rng {
public:
    // Fills the four state words with successive SplitMix64 outputs of the seed; the seed is a
    // copy, so the caller's value is unchanged.
    explicit Rng(uint64_t seed) {
        for (uint64_t& word : s_) word = SplitMix64(seed);
    }
    // One xoshiro256** step: the result is taken from the second word before the four words are
    // mixed in place for the next call.
    uint64_t Next() {
        uint64_t result = Rotl(s_[1] * 5, 7) * 9;
        uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = Rotl(s_[3], 45);
        return result;
    }
    // A number in 0..n-1 from one draw, by scaling instead of a remainder: the high 32 bits times
    // n, shifted down by 32. With high bits 0x80000000 and n = 10 the result is 5, and n = 0
    // always gives 0. The product fits in 64 bits because both factors are below 2^32.
    uint32_t Below(uint32_t n) { return Pick(Next(), n); }
    // 0..n-1 from the high half of a drawn value.
    static uint32_t Pick(uint64_t v, uint32_t n) { return static_cast<uint32_t>(((v >> 32) * n) >> 32); }

private:
    // Rotation by k; callers pass 7 and 45, which keeps both shifts within 1..63.
    static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    uint64_t s_[4];
};

// Time and date of a member header: time in the low half, date in the high half.
uint32_t DosDateTime(uint32_t seconds) {
    // DOS date and time. The date holds years since 1980 in 7 bits, month in 4 and day in 5; the
    // time holds hour in 5 bits, minute in 6 and halved seconds in 5, so odd seconds round down.
    // 2020-01-01 00:00:01 gives date (40<<9)|(1<<5)|1 = 20513 and time 0.
    const CivilTime t = CivilTimeOf(seconds);
    uint32_t date = (static_cast<uint32_t>(t.date.year - 1980) << 9) | (static_cast<uint32_t>(t.date.month) << 5) |
                    static_cast<uint32_t>(t.date.day);
    uint32_t time = (static_cast<uint32_t>(t.hour) << 11) | (static_cast<uint32_t>(t.minute) << 5) |
                    static_cast<uint32_t>(t.second / 2);
    return (date << 16) | time;
}

// ---------------------------------------------------------------------------
// Hand-written formatting: the per-record path avoids printf.

constexpr char kHexDigits[] = "0123456789abcdef";

// Writes exactly `digits` lowercase hex digits, filling from the last one back and keeping leading
// zeros; higher bits are dropped, so PutHex(p, 0x12345, 4) writes "2345". No terminator is
// written, and the returned pointer is just past the digits.
char* PutHex(char* p, uint64_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
        p[i] = kHexDigits[v & 15];
        v >>= 4;
    }
    return p + digits;
}

// Decimal without leading zeros, built backwards in a 20-byte buffer, which holds the largest
// 64-bit value; 0 writes "0".
char* PutDec(char* p, uint64_t v) {
    char tmp[20];
    int n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) *p++ = tmp[--n];
    return p;
}

// Right-aligned decimal in exactly `width` characters. Leading positions take `fill` once the
// value runs out, but the last position is always a digit: 0 with width 3 and ' ' gives "  0", and
// 105 with width 6 and '0' gives "000105". Digits beyond the width are dropped.
char* PutDecWidth(char* p, uint64_t v, int width, char fill) {
    for (int i = width - 1; i >= 0; --i) {
        p[i] = (v != 0 || i == width - 1) ? static_cast<char>('0' + v % 10) : fill;
        v /= 10;
    }
    return p + width;
}

// Copies without a terminator; the caller must have room.
char* PutText(char* p, std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    return p + s.size();
}

// Dotted IPv4 text from four octets, each in decimal.
char* PutIp(char* p, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    p = PutDec(p, a);
    *p++ = '.';
    p = PutDec(p, b);
    *p++ = '.';
    p = PutDec(p, c);
    *p++ = '.';
    return PutDec(p, d);
}

// ---------------------------------------------------------------------------
// Message templates. A template is literal text with {field} or
// {field:lo-hi} placeholders; text after '|' is an optional tail that about
// one message in three carries. Identity fields (a user, an address, a port)
// keep their value within one message; "/2" names a second one.

enum class Field : uint8_t {
    // Count is not a field: it closes the list so that 2 * Count sizes the sticky slots, and
    // RenderField renders nothing for it.
    Literal, SrcIp, DstIp, Gateway, NatIp, SrcPort, DstPort, Proto, User, BadUser, Pid, Uid, Number,
    Hex4, Hex8, Mac, SwitchPort, Vlan, Workstation, Sid, LogonType, Process, Service, WinService,
    ServiceState, Url, Status, Bytes, Signature, Fqdn, Ttl, Key, Micros, Severity, Rule, Neighbor,
    Address, Count
};

constexpr std::string_view kUsers[] = {"alice", "bob", "carol", "dave", "jdoe", "mwilson", "skumar", "lchen",
                                       "admin", "backup", "deploy", "svc_sql", "svc_web", "operator",
                                       "monitor", "efischer", "rsantos", "akowalski"};
constexpr std::string_view kBadUsers[] = {"test", "guest", "oracle", "postgres", "ftpuser", "support",
                                          "user1", "pi", "ubuntu", "admin1", "hadoop", "git"};
// A repeated entry in a pick list is drawn more often: 443 appears three times and 80 twice here,
// and 200 five times in kStatusCodes.
constexpr uint16_t kDstPorts[] = {22, 25, 53, 80, 80, 110, 123, 143, 161, 389, 443, 443, 443, 445,
                                  587, 993, 1433, 3306, 3389, 5060, 8080, 8443};
constexpr std::string_view kProtos[] = {"TCP", "TCP", "TCP", "UDP", "UDP", "ICMP"};
constexpr uint8_t kPublicFirstOctets[] = {8, 13, 20, 23, 31, 34, 40, 52, 64, 74, 93, 104, 142, 151, 157, 185, 198, 203, 212};
constexpr std::string_view kProcesses[] = {
    "C:\\Windows\\System32\\svchost.exe", "C:\\Windows\\System32\\cmd.exe",
    "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe", "C:\\Program Files\\Backup\\agent.exe",
    "C:\\Windows\\System32\\taskhostw.exe", "C:\\Windows\\explorer.exe", "C:\\Windows\\System32\\wbem\\WmiPrvSE.exe",
    "C:\\Windows\\System32\\lsass.exe"};
constexpr std::string_view kServices[] = {"httpd", "mysqld", "cron", "sshd", "ntpd", "smtpd", "named", "rsyncd"};
constexpr std::string_view kWinServices[] = {"Windows Update", "Background Intelligent Transfer Service",
                                             "Print Spooler", "Remote Registry", "Windows Modules Installer",
                                             "Volume Shadow Copy", "DHCP Client", "DNS Client", "Task Scheduler"};
constexpr std::string_view kServiceStates[] = {"running", "stopped"};
constexpr std::string_view kUrls[] = {"/", "/index.html", "/api/v1/orders", "/api/v1/users/me", "/login",
                                      "/static/js/app.js", "/images/logo.png", "/health", "/search?q=report",
                                      "/cart/checkout", "/favicon.ico", "/wp-login.php"};
constexpr uint16_t kStatusCodes[] = {200, 200, 200, 200, 200, 301, 304, 304, 403, 404, 500, 502};
constexpr std::string_view kSignatures[] = {"SQL injection attempt in URI", "Directory traversal attempt",
                                            "SSH brute force login attempt", "TCP port scan detected",
                                            "Suspicious DNS query length", "Shellcode pattern in HTTP body",
                                            "SMB null session attempt", "Known malware callback domain"};
constexpr std::string_view kFqdns[] = {"intranet.corp.example", "mail.corp.example", "update.example.net",
                                       "files.example.org", "vpn.example.com", "login.example.com",
                                       "cdn.example.net", "wpad.corp.example"};
constexpr std::string_view kSeverities[] = {"low", "medium", "medium", "high", "critical"};
constexpr std::string_view kNeighbors[] = {"sw-core-01", "sw-core-02", "rtr-wan-01", "ap-floor2-03", "sw-dist-04"};
constexpr uint8_t kLogonTypes[] = {2, 3, 3, 3, 5, 10};
// 64 characters, so `v & 63` can index any of them.
constexpr char kKeyAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a placeholder name to its field. A non-sticky field draws a fresh value at each of its
// placeholders.
struct FieldName {
    std::string_view name;
    Field field;
    bool sticky;  // same value within one message
};

// Every field except Literal and Count has exactly one name here; ParseSegments searches the whole
// list, and a name not in it throws.
constexpr FieldName kFieldNames[] = {
    {"sip", Field::SrcIp, true},        {"dip", Field::DstIp, true},           {"gw", Field::Gateway, true},
    {"natip", Field::NatIp, true},      {"sport", Field::SrcPort, true},       {"dport", Field::DstPort, true},
    {"proto", Field::Proto, false},     {"user", Field::User, true},           {"baduser", Field::BadUser, true},
    {"pid", Field::Pid, true},          {"uid", Field::Uid, true},             {"n", Field::Number, false},
    {"hex4", Field::Hex4, true},        {"hex8", Field::Hex8, true},           {"mac", Field::Mac, true},
    {"swport", Field::SwitchPort, true}, {"vlan", Field::Vlan, true},          {"ws", Field::Workstation, true},
    {"sid", Field::Sid, true},          {"logon", Field::LogonType, true},     {"proc", Field::Process, true},
    {"svc", Field::Service, true},      {"winsvc", Field::WinService, true},   {"state", Field::ServiceState, true},
    {"url", Field::Url, false},         {"status", Field::Status, false},      {"bytes", Field::Bytes, true},
    {"sig", Field::Signature, true},    {"fqdn", Field::Fqdn, true},           {"ttl", Field::Ttl, false},
    {"key", Field::Key, true},          {"d6", Field::Micros, false},          {"sev", Field::Severity, false},
    {"rule", Field::Rule, true},        {"neighbor", Field::Neighbor, true},   {"addr", Field::Address, true},
};

// No field renders longer than this; a template's room is computed from it.
constexpr size_t kMaxFieldLength = 64;

// One piece of a template: literal text, or a field with its value slot and, for {n:lo-hi}, its
// inclusive range. The slot is 0 or 1 for the plain and "/2" values of a sticky field, and 0xFF
// for a field drawn afresh each time.
struct Segment {
    Field field = Field::Literal;
    uint8_t slot = 0;  // sticky value slot
    uint32_t low = 0, high = 0;  // range of {n:lo-hi}
    std::string_view literal;
};

// A parsed template: the base segments are always rendered, the tail about one message in three,
// and the facility and severity make up the record's priority.
struct Template {
    std::vector<Segment> base, tail;
    int facility = 1;
    int severity = 6;
    size_t maxLength = 0;  // the longest text base and tail can render
};

struct TemplateText {
    const char* text;
    int facility;
    int severity;
};

// Two slots per field, one plain and one "/2"; with Count at 37 that makes 74 slots.
constexpr int kStickySlots = 2 * static_cast<int>(Field::Count);

// Splits text into literal and field segments, adding to `maxLength` each literal's length plus
// kMaxFieldLength per field. A "/" after the name selects slot 1 and discards what follows it. A
// ":" range is read for every field but used only by {n}, which needs lo-hi with lo not above hi.
// "len={n:40-1500} ttl={ttl}" gives "len=", a Number from 40 to 1500, " ttl=" and a Ttl, adding 4
// + 64 + 5 + 64 = 137.
std::vector<Segment> ParseSegments(std::string_view text, size_t& maxLength) {
    std::vector<Segment> segments;
    while (!text.empty()) {
        size_t open = text.find('{');
        // An `open` of 0 means the text starts with a field; npos makes the rest one literal and
        // ends the loop.
        if (open != 0) {
            Segment literal;
            literal.literal = text.substr(0, open);
            maxLength += literal.literal.size();
            segments.push_back(literal);
            if (open == std::string_view::npos) break;
            text.remove_prefix(open);
        }
        size_t close = text.find('}');
        // Template errors are thrown as logic_error; GenerateSampleDatabase turns them into its
        // error text.
        if (close == std::string_view::npos) throw std::logic_error("unclosed field in message template");
        std::string_view spec = text.substr(1, close - 1);
        text.remove_prefix(close + 1);
        Segment s;
        if (size_t slash = spec.find('/'); slash != std::string_view::npos) {
            s.slot = 1;
            spec = spec.substr(0, slash);
        }
        std::string_view range;
        if (size_t colon = spec.find(':'); colon != std::string_view::npos) {
            range = spec.substr(colon + 1);
            spec = spec.substr(0, colon);
        }
        bool known = false;
        for (const FieldName& f : kFieldNames) {
            if (f.name == spec) {
                s.field = f.field;
                // Non-sticky fields ignore any "/2" and always get slot 0xFF.
                if (!f.sticky) s.slot = 0xFF;
                known = true;
            }
        }
        if (!known) throw std::logic_error("unknown field in message template");
        if (s.field == Field::Number) {
            size_t dash = range.find('-');
            if (dash == std::string_view::npos) throw std::logic_error("{n} needs a range lo-hi");
            std::from_chars(range.data(), range.data() + dash, s.low);
            std::from_chars(range.data() + dash + 1, range.data() + range.size(), s.high);
            if (s.high < s.low) throw std::logic_error("empty range in message template");
        }
        maxLength += kMaxFieldLength;
        segments.push_back(s);
    }
    return segments;
}

// Splits at the first '|' into base and tail. Without a '|' the whole text is the base and the
// tail stays empty, so RenderMessage draws no tail choice.
Template ParseTemplate(const TemplateText& t) {
    Template result;
    result.facility = t.facility;
    result.severity = t.severity;
    std::string_view text = t.text;
    size_t bar = text.find('|');
    result.base = ParseSegments(text.substr(0, bar), result.maxLength);
    if (bar != std::string_view::npos) result.tail = ParseSegments(text.substr(bar + 1), result.maxLength);
    return result;
}

// Syslog facilities used below.
constexpr int kKern = 0, kUser = 1, kDaemon = 3, kCron = 9, kAuthPriv = 10, kNtp = 12, kLocal0 = 16, kLocal7 = 23;

// Templates listed twice are drawn twice as often, because a message picks its template uniformly
// from its device type's list.
const TemplateText kFirewallTexts[] = {
    {"fwd[{pid}]: action=deny rule={rule} proto={proto} src={sip} sport={sport} dst={dip} dport={dport} "
     "in=ext0 out=int0 len={n:40-1500} ttl={ttl}| flags=SYN reason=\"policy deny\" zone=untrust",
     kLocal0, 4},
    {"fwd[{pid}]: action=deny rule={rule} proto={proto} src={sip} sport={sport} dst={dip} dport={dport} "
     "in=ext0 out=int0 len={n:40-1500} ttl={ttl}| flags=SYN reason=\"policy deny\" zone=untrust",
     kLocal0, 4},
    {"fwd[{pid}]: action=accept rule={rule} proto=TCP src={sip} sport={sport} dst={dip} dport={dport} "
     "in=int0 out=ext0 nat={natip}:{sport/2}| sent={bytes} rcvd={bytes/2} pkts={n:1-5000} app=ssl "
     "policy=\"outbound-web\"",
     kLocal0, 6},
    {"fwd[{pid}]: action=accept rule={rule} proto=TCP src={sip} sport={sport} dst={dip} dport={dport} "
     "in=int0 out=ext0 nat={natip}:{sport/2}| sent={bytes} rcvd={bytes/2} pkts={n:1-5000} app=ssl "
     "policy=\"outbound-web\"",
     kLocal0, 6},
    {"fwd[{pid}]: session closed id={hex8} src={sip}:{sport} dst={dip}:{dport} proto=TCP sent={bytes} "
     "rcvd={bytes/2} duration={n:0-3600}s reason=tcp-fin| user={user} policy=\"outbound-web\" zone=trust",
     kLocal0, 6},
    {"ips[{pid}]: alert sig={n:1000-99999} severity={sev} \"{sig}\" src={dip}:{sport} dst={sip}:{dport} "
     "proto=TCP action=drop| count={n:1-50} window=60s ref=IPS-{hex8}",
     kLocal0, 2},
    {"vpnd[{pid}]: tunnel up user={user} peer={dip}:{sport} assigned={sip} cipher=AES-256-GCM "
     "lifetime=28800s| group=remote-staff mtu=1400 dpd=enabled",
     kLocal0, 5},
    {"fwd[{pid}]: admin {user} logged in from {sip} via https, session {hex8} role=read-write", kLocal0, 5},
    {"fwd[{pid}]: action=deny proto=ICMP src={dip} dst={addr} type=8 code=0 len={n:28-100} rule=default-drop "
     "in=ext0",
     kLocal0, 4},
};

const TemplateText kLinuxTexts[] = {
    {"sshd[{pid}]: Accepted publickey for {user} from {sip} port {sport} ssh2: RSA SHA256:{key}", kAuthPriv, 6},
    {"sshd[{pid}]: Failed password for invalid user {baduser} from {dip} port {sport} ssh2", kAuthPriv, 5},
    {"sshd[{pid}]: Failed password for invalid user {baduser} from {dip} port {sport} ssh2", kAuthPriv, 5},
    {"sshd[{pid}]: pam_unix(sshd:session): session opened for user {user}(uid={uid}) by (uid=0)", kAuthPriv, 6},
    {"sshd[{pid}]: Received disconnect from {sip} port {sport}:11: disconnected by user", kAuthPriv, 6},
    {"CRON[{pid}]: (root) CMD (   cd / && run-parts --report /etc/cron.hourly)", kCron, 6},
    {"kernel: [{n:100-999999}.{d6}] TCP: request_sock_TCP: Possible SYN flooding on port {dport}. "
     "Sending cookies.  Check SNMP counters.",
     kKern, 4},
    {"dhclient[{pid}]: DHCPACK of {sip} from {gw} (xid=0x{hex8})| renewal in {n:600-43200} seconds.", kDaemon, 6},
    {"dhcpd[{pid}]: DHCPACK on {sip} to {mac} ({ws}) via eth1| lease-time 86400", kDaemon, 6},
    {"sudo[{pid}]:     {user} : TTY=pts/{n:0-9} ; PWD=/home/{user} ; USER=root ; "
     "COMMAND=/usr/bin/systemctl restart {svc}",
     kAuthPriv, 5},
    {"systemd[1]: Started Session {n:1-99999} of User {user}.| Unit has finished starting up.", kDaemon, 6},
    {"httpd[{pid}]: {sip} - - \"GET {url} HTTP/1.1\" {status} {bytes} \"-\" \"Mozilla/5.0 (X11; Linux x86_64)\"",
     kLocal0, 6},
    {"httpd[{pid}]: {sip} - - \"GET {url} HTTP/1.1\" {status} {bytes} \"-\" \"Mozilla/5.0 (X11; Linux x86_64)\"",
     kLocal0, 6},
    {"ntpd[{pid}]: Selected source {gw} stratum {n:1-4}, offset {n:0-999}.{d6} ms| poll 1024s", kNtp, 6},
};

const TemplateText kWindowsTexts[] = {
    {"Security 4624 Security-Auditing: An account was successfully logged on. Subject: Security ID: S-1-5-18 "
     "Account Name: {ws}$ Account Domain: CORP Logon ID: 0x3E7 Logon Type: {logon} New Logon: Security ID: "
     "{sid} Account Name: {user} Account Domain: CORP Logon ID: 0x{hex8} Network Information: Workstation "
     "Name: {ws} Source Network Address: {sip} Source Port: {sport}",
     kUser, 6},
    {"Security 4625 Security-Auditing: An account failed to log on. Logon Type: {logon} Account For Which "
     "Logon Failed: Account Name: {baduser} Account Domain: CORP Failure Reason: Unknown user name or bad "
     "password. Status: 0xC000006D Sub Status: 0xC000006A| Source Network Address: {dip} Source Port: {sport}",
     kUser, 4},
    {"Security 4634 Security-Auditing: An account was logged off. Subject: Security ID: {sid} Account Name: "
     "{user} Account Domain: CORP Logon ID: 0x{hex8} Logon Type: {logon}",
     kUser, 6},
    {"Security 4634 Security-Auditing: An account was logged off. Subject: Security ID: {sid} Account Name: "
     "{user} Account Domain: CORP Logon ID: 0x{hex8} Logon Type: {logon}",
     kUser, 6},
    {"Security 4688 Security-Auditing: A new process has been created. Creator Subject: Account Name: {user} "
     "Account Domain: CORP Logon ID: 0x{hex8} New Process ID: 0x{hex4} New Process Name: {proc}| Token "
     "Elevation Type: %%1936 Creator Process ID: 0x{hex4/2}",
     kUser, 6},
    {"System 7036 Service Control Manager: The {winsvc} service entered the {state} state.", kUser, 6},
    {"System 1014 DNS Client Events: Name resolution for the name {fqdn} timed out after none of the "
     "configured DNS servers responded.| Client PID {pid}",
     kUser, 4},
    {"Security 4672 Security-Auditing: Special privileges assigned to new logon. Subject: Security ID: {sid} "
     "Account Name: {user} Logon ID: 0x{hex8} Privileges: SeSecurityPrivilege SeBackupPrivilege| "
     "SeRestorePrivilege SeTakeOwnershipPrivilege SeDebugPrivilege",
     kUser, 6},
    {"Security 5156 Security-Auditing: The Windows Filtering Platform has permitted a connection. Process ID: "
     "{pid} Application Name: {proc} Direction: Outbound Source Address: {sip} Source Port: {sport} "
     "Destination Address: {dip} Destination Port: {dport} Protocol: 6",
     kUser, 6},
};

const TemplateText kSwitchTexts[] = {
    {"ifmgr[{pid}]: Interface {swport} (vlan {vlan}) changed state to down: carrier lost| after "
     "{n:1-86400}s up",
     kLocal7, 3},
    {"ifmgr[{pid}]: Interface {swport} (vlan {vlan}) changed state to up: 1000 Mb/s full duplex| flow "
     "control off",
     kLocal7, 5},
    {"stpd[{pid}]: Port {swport} vlan {vlan} state changed from learning to forwarding, root bridge {mac}"
     "| priority 32768",
     kLocal7, 6},
    {"dhcp-snoop[{pid}]: DHCPACK for client {mac} on port {swport} vlan {vlan}: lease {sip} for 86400s from "
     "server {gw}",
     kLocal7, 6},
    {"macd[{pid}]: MAC address {mac} moved from port {swport} to port {swport/2} in vlan {vlan}| (moves in "
     "last 60s: {n:2-20})",
     kLocal7, 4},
    {"authd[{pid}]: User {user} logged in via ssh from {sip}, privilege level 15, session {hex8}", kLocal7, 5},
    {"lldpd[{pid}]: New neighbor {neighbor} on port {swport}, chassis id {mac}, port id {swport/2}, ttl 120s",
     kLocal7, 6},
    {"poed[{pid}]: Port {swport} power on, class {n:0-4}, {n:1-30}.{n:0-9} W allocated| budget "
     "{n:100-740} W left",
     kLocal7, 6},
    {"ntpd[{pid}]: Clock synchronized to {gw}, stratum {n:1-4}, offset {n:0-999} ms, poll interval 1024s",
     kLocal7, 6},
};

// One device type: its folder under --out, three host prefixes and three application names to draw
// from, its address block and its message templates.
struct DeviceKind {
    const char* folder;
    const char* hostPrefixes[3];
    const char* apps[3];
    uint32_t net0, net1, net1Span;  // addresses are net0.(net1 + 0..net1Span-1).x.y
    const TemplateText* texts;
    size_t textCount;
};

// The planner cycles through these in order, so device i has type i % 4. Linux, for example, draws
// addresses from 172.16.x.y to 172.19.x.y, while Switch draws only from 192.168.x.y.
const DeviceKind kDeviceKinds[] = {
    {"Firewall", {"fw-edge-", "fw-dmz-", "fw-branch-"}, {"fwd", "filterd", "fwlog"}, 10, 0, 4,
     kFirewallTexts, std::size(kFirewallTexts)},
    {"Windows", {"WIN-SRV-", "DC-", "WKS-"}, {"EventLog", "WinEventLog", "SecurityEvents"}, 10, 20, 4,
     kWindowsTexts, std::size(kWindowsTexts)},
    {"Linux", {"web-", "db-", "app-"}, {"syslog", "authlog", "messages"}, 172, 16, 4, kLinuxTexts,
     std::size(kLinuxTexts)},
    {"Switch", {"sw-core-", "sw-access-", "sw-dist-"}, {"switchd", "netlogd", "swlog"}, 192, 168, 1,
     kSwitchTexts, std::size(kSwitchTexts)},
};
constexpr size_t kKindCount = std::size(kDeviceKinds);

// Room a message needs in the record buffer before it is cut.
constexpr size_t kMessageRoom = 4096;

// Parsed once, then shared read-only by the worker threads.
const std::vector<std::vector<Template>>& Templates() {
    // A function-local static is initialised once even when several threads call at the same time.
    // If initialisation throws, it stays uninitialised and the next call tries again.
    static const std::vector<std::vector<Template>> templates = [] {
        std::vector<std::vector<Template>> all;
        for (const DeviceKind& kind : kDeviceKinds) {
            std::vector<Template> list;
            for (size_t i = 0; i < kind.textCount; ++i) {
                list.push_back(ParseTemplate(kind.texts[i]));
                // Room for the text plus the padding up to the shortest length.
                if (list.back().maxLength + kMinMessageText + 16 > kMessageRoom)
                    throw std::logic_error("message template too long");
            }
            all.push_back(std::move(list));
        }
        return all;
    }();
    return templates;
}

// Everything one device's output is made from; PlanDevices fills it and GenerateDevice only reads
// it.
struct DevicePlan {
    size_t kind = 0;  // into kDeviceKinds
    std::string address;
    std::string host;
    std::string appName;
    uint64_t seed = 0;  // of the device's own generator
};

// Renders one field from a drawn value.
char* RenderField(char* p, const Segment& s, uint64_t v, const DevicePlan& device) {
    // `pick` indexes a list with the high half of v, while several cases read the low half `lo`,
    // so a field built from both uses separate bits of one draw.
    auto pick = [v](auto& list) -> decltype(list[0]) { return list[Rng::Pick(v, std::size(list))]; };
    uint32_t lo = static_cast<uint32_t>(v);
    switch (s.field) {
        case Field::Literal: return PutText(p, s.literal);
        case Field::SrcIp:
            // One address in four (low two bits zero) is 192.168.x.y and the rest are 10.0-63.x.y;
            // the last octet is always 1..254.
            if ((lo & 3) == 0) return PutIp(p, 192, 168, (lo >> 8) & 0xFF, 1 + Rng::Pick(v, 254));
            return PutIp(p, 10, (lo >> 8) % 64, (lo >> 16) & 0xFF, 1 + Rng::Pick(v, 254));
        case Field::DstIp:
            return PutIp(p, kPublicFirstOctets[lo % std::size(kPublicFirstOctets)], (lo >> 8) & 0xFF,
                         (lo >> 16) & 0xFF, 1 + Rng::Pick(v, 254));
        // A gateway is always the .0.1 address of one of the 10.0-63 blocks.
        case Field::Gateway: return PutIp(p, 10, (lo >> 8) % 64, 0, 1);
        case Field::NatIp: return PutIp(p, 203, 0, 113, 1 + Rng::Pick(v, 30));
        case Field::SrcPort: return PutDec(p, 1024 + Rng::Pick(v, 64512));
        case Field::DstPort: return PutDec(p, pick(kDstPorts));
        case Field::Proto: return PutText(p, pick(kProtos));
        case Field::User: return PutText(p, pick(kUsers));
        case Field::BadUser: return PutText(p, pick(kBadUsers));
        case Field::Pid: return PutDec(p, 300 + Rng::Pick(v, 65000));
        case Field::Uid: return PutDec(p, 1000 + Rng::Pick(v, 1000));
        // Inclusive range: n:40-1500 picks one of 1461 values starting at 40.
        case Field::Number: return PutDec(p, s.low + Rng::Pick(v, s.high - s.low + 1));
        // The mask keeps values within 0000..3fff.
        case Field::Hex4: return PutHex(p, lo & 0x3FFF, 4);
        case Field::Hex8: return PutHex(p, lo, 8);
        // Six octets taken from the low 48 bits of v. The first octet has its two low bits
        // cleared, which marks an individual, universally administered address.
        case Field::Mac:
            for (int i = 0; i < 6; ++i) {
                if (i > 0) *p++ = ':';
                p = PutHex(p, (v >> (8 * i)) & (i == 0 ? 0xFC : 0xFF), 2);
            }
            return p;
        case Field::SwitchPort:
            // Ports run from 1/0/1 to 2/0/48.
            p = PutDec(p, 1 + (lo & 1));
            p = PutText(p, "/0/");
            return PutDec(p, 1 + Rng::Pick(v, 48));
        case Field::Vlan: return PutDec(p, 1 + Rng::Pick(v, 200));
        case Field::Workstation:
            p = PutText(p, "WS");
            // Names run from WS0000 to WS9999.
            return PutDecWidth(p, Rng::Pick(v, 10000), 4, '0');
        case Field::Sid:
            p = PutText(p, "S-1-5-21-3623811015-3361044348-30300820-");
            return PutDec(p, 1000 + Rng::Pick(v, 9000));
        case Field::LogonType: return PutDec(p, pick(kLogonTypes));
        case Field::Process: return PutText(p, pick(kProcesses));
        case Field::Service: return PutText(p, pick(kServices));
        case Field::WinService: return PutText(p, pick(kWinServices));
        case Field::ServiceState: return PutText(p, pick(kServiceStates));
        case Field::Url: return PutText(p, pick(kUrls));
        case Field::Status: return PutDec(p, pick(kStatusCodes));
        case Field::Bytes: return PutDec(p, Rng::Pick(v, 2000000));
        case Field::Signature: return PutText(p, pick(kSignatures));
        case Field::Fqdn: return PutText(p, pick(kFqdns));
        case Field::Ttl: return PutDec(p, 32 + Rng::Pick(v, 97));
        case Field::Key:  // 43 base64 characters, as a SHA256 fingerprint has
            for (int i = 0; i < 43; ++i) {
                // Each character follows a xorshift step on v, so one draw yields all 43.
                v ^= v << 13;
                v ^= v >> 7;
                v ^= v << 17;
                *p++ = kKeyAlphabet[v & 63];
            }
            return p;
        case Field::Micros: return PutDecWidth(p, Rng::Pick(v, 1000000), 6, '0');
        case Field::Severity: return PutText(p, pick(kSeverities));
        case Field::Rule: return PutDec(p, 1 + Rng::Pick(v, 500));
        case Field::Neighbor: return PutText(p, pick(kNeighbors));
        case Field::Address: return PutText(p, device.address);
        // Count never appears as a template field; the pointer comes back unchanged.
        case Field::Count: break;
    }
    return p;
}

// Values of sticky fields for one message. A slot's value counts only when its bit in `drawn` is
// set, so only `drawn` needs clearing; the 74 slots take two 64-bit words.
struct StickyValues {
    uint64_t values[kStickySlots];
    uint64_t drawn[(kStickySlots + 63) / 64];
};

// Renders segments in order. A non-sticky field draws every time; a sticky one draws on first use
// in the message and repeats that value, so both {user} placeholders of the sudo template show one
// name. The slot index is field * 2 + slot: {sport} and {sport/2} use slots 10 and 11. The
// generator advances only on first use, so the draws per message depend on the template and tail
// choice alone.
char* RenderSegments(char* p, const std::vector<Segment>& segments, Rng& rng, StickyValues& sticky,
                     const DevicePlan& device) {
    for (const Segment& s : segments) {
        if (s.field == Field::Literal) {
            p = PutText(p, s.literal);
            continue;
        }
        uint64_t v;
        if (s.slot == 0xFF) {
            v = rng.Next();
        } else {
            int slot = static_cast<int>(s.field) * 2 + s.slot;
            uint64_t bit = uint64_t{1} << (slot % 64);
            if (sticky.drawn[slot / 64] & bit) {
                v = sticky.values[slot];
            } else {
                v = sticky.values[slot] = rng.Next();
                sticky.drawn[slot / 64] |= bit;
            }
        }
        p = RenderField(p, s, v, device);
    }
    return p;
}

// Writes a message text of kMinMessageText..kMaxMessageText bytes at `p`.
char* RenderMessage(char* p, const Template& t, Rng& rng, const DevicePlan& device) {
    // Base and tail share one StickyValues, so a tail's {user} or {bytes/2} matches the base's.
    StickyValues sticky;
    std::memset(sticky.drawn, 0, sizeof sticky.drawn);
    char* start = p;
    p = RenderSegments(p, t.base, rng, sticky, device);
    // The tail choice is drawn only when the template has a tail, keeping the sequence of draws
    // fixed for each template.
    if (!t.tail.empty() && rng.Below(3) == 0) p = RenderSegments(p, t.tail, rng, sticky, device);
    // Short texts are padded with " ref=" and 8 hex digits, 13 bytes at a time, until they reach
    // kMinMessageText. The text is then cut to kMaxMessageText, and the cut may fall inside a
    // field.
    while (static_cast<size_t>(p - start) < kMinMessageText) {
        p = PutText(p, " ref=");
        p = PutHex(p, rng.Next(), 8);
    }
    if (static_cast<size_t>(p - start) > kMaxMessageText) p = start + kMaxMessageText;
    return p;
}

// The fixed fields in front of a record's text, as MakeRecord lays them out:
// layout 1 "%016llx %08x %3d ", layout 2 "%016llx %08x %010u %016llx %08x %3d ".
char* RenderRecordPrefix(char* p, uint32_t version, uint64_t timeMs, int pri, uint32_t sequence) {
    // Layout 2, used for every version except 1, puts 37 bytes in front of the layout 1 fields:
    // the time in whole seconds as 16 hex digits, a fixed field and the sequence number as 10
    // zero-padded digits. Layout 1 is 30 bytes: the time in milliseconds as 16 hex digits, a fixed
    // field and the priority right-aligned in 3. Priority 134 prints as "134", priority 6 as "
    // 6".
    if (version != 1) {
        p = PutHex(p, timeMs / 1000, 16);
        p = PutText(p, " 00000020 ");
        p = PutDecWidth(p, sequence, 10, '0');
        *p++ = ' ';
    }
    p = PutHex(p, timeMs, 16);
    p = PutText(p, " 00000010 ");
    p = PutDecWidth(p, static_cast<uint64_t>(pri), 3, ' ');
    *p++ = ' ';
    return p;
}

// The label is padded or cut so that "#~ " plus the label fills 16 characters: "Device" gives "#~
// Device       : Firewall" and a newline.
std::string TextHeaderLine(std::string_view label, std::string_view value) {
    std::string line = "#~ ";
    line += label;
    line.resize(16, ' ');  // labels are padded to 13 characters
    line += ": ";
    line += value;
    line += '\n';
    return line;
}

bool MakeFolder(const std::string& path, std::string& error) {
    int code = 0;
    if (CreateFolders(FileSystem::Native(), path, code)) return true;
    error = "cannot create folder " + path + ": " + ErrorNumberText(code);
    return false;
}

struct Totals {
    int64_t folders = 0, archives = 0, nuggetFiles = 0, messages = 0, bytes = 0;
};

// Run-wide values shared read-only by all workers: the options, the first millisecond of the start
// day (UTC) and the length of the day range in milliseconds.
struct RunPlan {
    const SampleOptions* options = nullptr;
    uint64_t startMs = 0;
    uint64_t rangeMs = 0;
};

// The time of a device's message number `g` of `total`: spread evenly over
// the day range with a jitter inside each message's slot, so times rise strictly
// while slots are at least 1 ms wide.
uint64_t MessageTime(const RunPlan& run, uint64_t deviceSeed, uint64_t g, uint64_t total) {
    // The 128-bit product keeps g * rangeMs from overflowing. With 30 days (2592000000 ms) and
    // 8000 messages per device, each slot is 324000 ms, so message 1 lands 324000 ms into the
    // range plus a jitter below 324000. base(g + 1) - base(g) is at least slot and the jitter
    // stays below it, so times rise strictly; a slot of 0 or 1 gets no jitter.
    uint64_t base = static_cast<uint64_t>(static_cast<unsigned __int128>(g) * run.rangeMs / total);
    uint64_t slot = run.rangeMs / total;
    uint64_t jitter = slot > 1 ? Mix(deviceSeed, g) % slot : 0;
    return run.startMs + base + jitter;
}

constexpr size_t kHeaderBlockBytes = 256;  // the header line's block in front of the text header
constexpr size_t kRecordChunk = size_t{256} << 10;  // record bytes handed to the writer at once
constexpr int kDeflateLevel = 1;

// Working state of one generating thread, reused from device to device.
struct Worker {
    ArchiveStreamWriter writer;
    // Room for a full chunk plus one more record. A flush happens once `used` reaches
    // kRecordChunk, so fewer than kRecordChunk bytes are held before each record. The record's
    // text fits in kMessageRoom before it is cut (checked by Templates), and its prefix of at most
    // 67 bytes plus the newline fits in the 128 extra.
    std::unique_ptr<char[]> chunk{new char[kRecordChunk + kMessageRoom + 128]};
};

// Writes one device's folder and archives in order, drawing everything from the device's own
// generator. The message number g runs on across archives and Nugget Files, so times, sequence
// numbers and header counts continue from one file to the next. An archive's counts are added to
// the totals only after it closes successfully.
bool GenerateDevice(const RunPlan& run, const DevicePlan& device, Worker& worker, Totals& totals,
                    std::string& error) {
    const SampleOptions& o = *run.options;
    const std::vector<Template>& templates = Templates()[device.kind];
    Rng rng(device.seed);
    std::string deviceFolder = JoinPath(JoinPath(o.out, kDeviceKinds[device.kind].folder), device.address);
    if (!MakeFolder(deviceFolder, error)) return false;
    ++totals.folders;
    // Year folders already made for this device, so each is created once.
    std::set<int> years;

    const uint64_t total = uint64_t(o.archives) * uint64_t(o.nuggets) * uint64_t(o.messages);
    uint64_t g = 0;  // the device's message number
    char number[16];
    for (int a = 1; a <= o.archives; ++a) {
        // An archive's year folder is the year of its first message, even when later messages fall
        // into the next year.
        uint64_t firstSecond = MessageTime(run, device.seed, g, total) / 1000;
        int year = static_cast<int>(CivilTimeOf(static_cast<int64_t>(firstSecond)).date.year);
        std::string yearFolder = JoinPath(deviceFolder, "y" + std::to_string(year));
        if (years.insert(year).second) {
            if (!MakeFolder(yearFolder, error)) return false;
            ++totals.folders;
        }
        std::snprintf(number, sizeof number, "%04d", a);
        std::string path = JoinPath(yearFolder, device.address + "_" + number + ".dat");
        ArchiveStreamWriter& writer = worker.writer;
        if (!writer.Open(path, static_cast<uint32_t>(o.nuggets))) {
            error = writer.error();
            return false;
        }
        for (int n = 0; n < o.nuggets; ++n) {
            uint32_t pick = rng.Below(10);
            // Of the ten values of the first draw, 0 and 1 give version 1 (layout 1), 2 gives
            // version 2 or 3 through a further draw, and 3 to 9 give version 4. One member in
            // eight is stored rather than deflated.
            uint32_t version = pick < 2 ? 1 : pick == 2 ? 2 + rng.Below(2) : 4;
            Compression compression = rng.Below(8) == 0 ? Compression::Stored : Compression::Deflated;
            uint64_t firstMs = MessageTime(run, device.seed, g, total);
            uint32_t fileTime = static_cast<uint32_t>(firstMs / 1000);

            std::string text = TextHeaderLine("Device", kDeviceKinds[device.kind].folder);
            text += TextHeaderLine("Host", device.host + " (" + device.address + ")");
            text += TextHeaderLine("Application", device.appName);
            text += TextHeaderLine("Created", UtcText(fileTime, "%Y-%m-%dT%H:%M:%SZ"));
            text += TextHeaderLine("Messages", std::to_string(o.messages));
            text += TextHeaderLine("Format", version == 1 ? "records, layout 1" : "records, layout 2");
            NuggetHeaderValues values;
            values.version = version;
            // The header length counts the fixed header block plus the text header that follows
            // it.
            values.headerLength = static_cast<uint32_t>(kHeaderBlockBytes + text.size());
            values.fourthValue = 0x1000;
            values.messageCount = static_cast<uint64_t>(o.messages);
            values.fileTime = fileTime;
            values.seventhValue = 1;
            // The number of this Nugget File's first message, counted from 1 within the device.
            values.eighthValue = g + 1;
            values.appName = device.appName;
            std::string head = NuggetHeaderBlock(NuggetHeaderLine(values)) + text;

            char name[32];
            // Members are named by the file time in hex and the 1-based Nugget File number: file
            // time 0x5e0be100 for the first file gives "5e0be100_0001.nug".
            std::snprintf(name, sizeof name, "%08x_%04d.nug", fileTime, n + 1);
            writer.BeginMember(name, compression, kDeflateLevel, DosDateTime(fileTime));
            writer.Write(head.data(), head.size());

            char* buffer = worker.chunk.get();
            size_t used = 0;
            for (int m = 0; m < o.messages; ++m, ++g) {
                uint64_t timeMs = MessageTime(run, device.seed, g, total);
                const Template& t = templates[rng.Below(static_cast<uint32_t>(templates.size()))];
                // One message in sixteen takes a random severity 0..7 instead of the template's.
                // The priority is facility * 8 + severity, so local0 (16) with severity 4 gives
                // 132.
                uint32_t severity = rng.Below(16) == 0 ? rng.Below(8) : static_cast<uint32_t>(t.severity);
                int pri = t.facility * 8 + static_cast<int>(severity);
                char* p = RenderRecordPrefix(buffer + used, version, timeMs, pri, static_cast<uint32_t>(g + 1));
                p = RenderMessage(p, t, rng, device);
                *p++ = '\n';
                used = static_cast<size_t>(p - buffer);
                // Records collect in the worker's chunk and go to the writer once 256 KiB or more
                // are held; whatever is left goes out after the last message.
                if (used >= kRecordChunk) {
                    writer.Write(buffer, used);
                    used = 0;
                }
            }
            writer.Write(buffer, used);
            writer.EndMember();
        }
        if (!writer.Close(1, static_cast<uint32_t>(firstSecond))) {
            error = writer.error();
            return false;
        }
        totals.archives += 1;
        totals.nuggetFiles += o.nuggets;
        totals.messages += int64_t(o.nuggets) * o.messages;
        totals.bytes += static_cast<int64_t>(writer.bytesWritten());
    }
    return true;
}

// Device types, addresses, host and application names come from the run's
// seed alone; each device's contents from its own seed.
std::vector<DevicePlan> PlanDevices(const SampleOptions& o) {
    // The planner's generator is seeded from the run's seed alone, and each device's draws depend
    // only on the devices before it. Raising --devices therefore keeps the earlier devices' types,
    // addresses and names.
    Rng rng(Mix(o.seed, 0x5A524E));
    std::vector<DevicePlan> devices;
    std::set<std::string> addresses;
    int perKind[kKindCount] = {};
    for (int i = 0; i < o.devices; ++i) {
        DevicePlan d;
        // Types cycle Firewall, Windows, Linux, Switch by device number.
        d.kind = static_cast<size_t>(i) % kKindCount;
        const DeviceKind& kind = kDeviceKinds[d.kind];
        // An address already given to another device is drawn again, so every device folder is
        // distinct.
        do {
            // One draw per statement: the order of draws must not depend on the compiler.
            uint32_t second = kind.net1 + rng.Below(kind.net1Span);
            uint32_t third = rng.Below(256);
            uint32_t fourth = 1 + rng.Below(254);
            d.address = std::to_string(kind.net0) + "." + std::to_string(second) + "." + std::to_string(third) +
                        "." + std::to_string(fourth);
        } while (!addresses.insert(d.address).second);
        // Hosts are numbered per type from 01, padded to two digits, after a randomly drawn
        // prefix: fw-dmz-01 and then, say, fw-edge-02 for the next firewall.
        std::string number = std::to_string(++perKind[d.kind]);
        if (number.size() < 2) number.insert(0, 1, '0');
        d.host = kind.hostPrefixes[rng.Below(3)] + number;
        d.appName = kind.apps[rng.Below(3)];
        // The device seed depends only on the run seed and the device number, so a device's
        // contents do not depend on which thread writes it.
        d.seed = Mix(o.seed, static_cast<uint64_t>(i) + 1);
        devices.push_back(std::move(d));
    }
    return devices;
}

// Reads the whole text as one decimal in low..high. Empty text, trailing characters as in "12x", a
// leading '+' and values outside int all fail, the last through from_chars' out-of-range result.
bool ParseInt(const std::string& text, int low, int high, int& value) {
    int v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || v < low || v > high) return false;
    value = v;
    return true;
}

}  // namespace

// Checks in a fixed order and reports the first problem: --out present, the six counts in their
// ranges, --start a calendar day, then the day range.
bool ValidateSampleOptions(const SampleOptions& o, std::string& error) {
    auto range = [&error](const char* name, int value, int low, int high) {
        if (value >= low && value <= high) return true;
        error = std::string("--") + name + " must lie between " + std::to_string(low) + " and " + std::to_string(high);
        return false;
    };
    if (o.out.empty()) {
        error = "--out is required";
        return false;
    }
    if (!range("devices", o.devices, 1, kMaxDevices) || !range("archives", o.archives, 1, kMaxArchives) ||
        !range("nuggets", o.nuggets, 1, kMaxNuggets) || !range("messages", o.messages, 1, kMaxMessages) ||
        !range("days", o.days, 1, kMaxDays) || !range("threads", o.threads, 1, kMaxThreads))
        return false;
    CivilDate start;
    if (!ParseCalendarDay(o.start, start)) {
        error = "--start must be a calendar day written YYYYMMDD, not \"" + o.start + "\"";
        return false;
    }
    // The day after the range (start plus days) may be at most 1 January of kEndYear, so the last
    // generated day lies before kEndYear.
    if (start.year < kFirstYear || DaysFromCivil(start.year, start.month, start.day) + o.days >
                                       DaysFromCivil(kEndYear, 1, 1)) {
        error = "--start and --days must keep every day between " + std::to_string(kFirstYear) + " and " +
                std::to_string(kEndYear - 1);
        return false;
    }
    return true;
}

std::string SampleUsage() {
    return "Usage: zarn-sample --out DIR [options]\n"
           "Writes a sample ZARN database: DIR/<device type>/<address>/y<year>/<address>_<NNNN>.dat\n"
           "Nugget Archive Files of realistic messages. The same options give the same bytes.\n"
           "\n"
           "  --out DIR         data folder to write (required; created when missing; archives of\n"
           "                    the same names are overwritten, other files are left alone)\n"
           "  --devices N       number of devices, spread over Firewall, Windows, Linux and Switch\n"
           "                    folders (1.." + std::to_string(kMaxDevices) + ", default 8)\n"
           "  --archives N      archives per device (1.." + std::to_string(kMaxArchives) + ", default 2)\n"
           "  --nuggets N       Nugget Files per archive (1.." + std::to_string(kMaxNuggets) + ", default 4)\n"
           "  --messages N      messages per Nugget File (1.." + std::to_string(kMaxMessages) + ", default 1000)\n"
           "  --start YYYYMMDD  first day of the messages, UTC (" + std::to_string(kFirstYear) +
           " or later, default 20200101)\n"
           "  --days N          days the messages of each device span (1.." + std::to_string(kMaxDays) +
           ", default 30);\n"
           "                    the last day must lie before " + std::to_string(kEndYear) + "\n"
           "  --seed N          seed of the random generator (0..18446744073709551615, default 1)\n"
           "  --threads N       devices generated at once (1.." + std::to_string(kMaxThreads) +
           ", default 2);\n"
           "                    the output does not depend on it\n"
           "  --help            show this text and exit\n"
           "\n"
           "Exit status: 0 when the database was written, 1 when writing failed, 2 for a bad option.\n";
}

CommandLineResult ParseSampleCommandLine(const std::vector<std::string>& args, SampleOptions& options,
                                         std::string& error) {
    // Options take "--name value" or "--name=value". A separate value is taken even when it starts
    // with "--", and a later repeat of an option overwrites an earlier one. --help or -h returns
    // Help at once, unless an earlier argument has already failed.
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::string value;
        bool inlineValue = false;
        if (name == "--help" || name == "-h") return CommandLineResult::Help;
        if (name.rfind("--", 0) != 0) {
            error = "unexpected argument \"" + name + "\"";
            return CommandLineResult::Error;
        }
        if (size_t eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            inlineValue = true;
        }
        static const char* const kKnown[] = {"--out", "--devices", "--archives", "--nuggets", "--messages",
                                              "--start", "--days", "--seed", "--threads"};
        bool known = false;
        for (const char* k : kKnown) known = known || name == k;
        if (!known) {
            error = "unknown option " + name;
            return CommandLineResult::Error;
        }
        if (!inlineValue) {
            if (i + 1 >= args.size()) {
                error = name + " needs a value";
                return CommandLineResult::Error;
            }
            value = args[++i];
        }
        bool ok = true;
        if (name == "--out") {
            options.out = value;
            ok = !value.empty();
        } else if (name == "--start") {
            options.start = value;
        } else if (name == "--seed") {
            // --seed accepts the whole 64-bit range; text that does not parse completely fails.
            uint64_t seed = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seed);
            ok = !value.empty() && ec == std::errc() && end == value.data() + value.size();
            options.seed = seed;
        } else {
            int* target = name == "--devices"    ? &options.devices
                          : name == "--archives" ? &options.archives
                          : name == "--nuggets"  ? &options.nuggets
                          : name == "--messages" ? &options.messages
                          : name == "--days"     ? &options.days
                                                 : &options.threads;
            // Range checks follow in ValidateSampleOptions; here only the number itself.
            ok = ParseInt(value, INT_MIN, INT_MAX, *target);
        }
        if (!ok) {
            error = name + " has an invalid value \"" + value + "\"";
            return CommandLineResult::Error;
        }
    }
    if (!ValidateSampleOptions(options, error)) return CommandLineResult::Error;
    return CommandLineResult::Run;
}

bool GenerateSampleDatabase(const SampleOptions& options, SampleReport& report, std::string& error) {
    // The report is cleared first, so a failed run leaves it all zero.
    report = SampleReport{};
    if (!ValidateSampleOptions(options, error)) return false;
    try {
        Templates();  // parse before the threads start
        if (!MakeFolder(options.out, error)) return false;
        CivilDate start;
        // ValidateSampleOptions has already checked this day, so the result is not needed here.
        ParseCalendarDay(options.start, start);
        const int64_t startDay = DaysFromCivil(start.year, start.month, start.day);
        RunPlan run;
        run.options = &options;
        run.startMs = static_cast<uint64_t>(startDay) * 86400000ull;
        run.rangeMs = static_cast<uint64_t>(options.days) * 86400000ull;

        std::vector<DevicePlan> devices = PlanDevices(options);
        Totals totals;
        // Only the types present get a folder, since with fewer than four devices the cycle of
        // types stops early. These folders count in the report, as do device and year folders;
        // --out itself does not.
        for (size_t k = 0; k < kKindCount && k < devices.size(); ++k) {
            if (!MakeFolder(JoinPath(options.out, kDeviceKinds[k].folder), error)) return false;
            ++totals.folders;
        }

        std::vector<Totals> deviceTotals(devices.size());
        std::atomic<size_t> next{0};
        std::atomic<bool> failed{false};
        std::mutex errorLock;
        // Each worker takes the next device index until none is left or a failure is flagged; a
        // device already being written when another fails is still finished. Each device writes
        // only its own deviceTotals entry, so the totals need no lock. Only the first failure's
        // text reaches `error`.
        auto work = [&] {
            Worker worker;
            std::string workerError;
            while (!failed.load()) {
                size_t i = next.fetch_add(1);
                if (i >= devices.size()) break;
                bool ok = false;
                try {
                    ok = GenerateDevice(run, devices[i], worker, deviceTotals[i], workerError);
                } catch (const std::exception& e) {
                    workerError = e.what();
                }
                if (!ok) {
                    std::lock_guard<std::mutex> lock(errorLock);
                    if (!failed.exchange(true)) error = workerError;
                }
            }
        };
        // No more threads than devices. The calling thread is one of them, so threadCount - 1
        // threads are started.
        size_t threadCount = std::min<size_t>(static_cast<size_t>(options.threads), devices.size());
        std::vector<std::thread> threads;
        for (size_t t = 1; t < threadCount; ++t) threads.emplace_back(work);
        work();
        for (std::thread& t : threads) t.join();
        if (failed) return false;

        // Summed only after every thread has joined.
        for (const Totals& t : deviceTotals) {
            totals.folders += t.folders;
            totals.archives += t.archives;
            totals.nuggetFiles += t.nuggetFiles;
            totals.messages += t.messages;
            totals.bytes += t.bytes;
        }
        report.folders = totals.folders;
        report.archives = totals.archives;
        report.nuggetFiles = totals.nuggetFiles;
        report.messages = totals.messages;
        report.bytes = totals.bytes;
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

}  // namespace zarn::sample
