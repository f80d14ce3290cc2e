/*
 * Pins down the bytes of the frp protocol layers: key derivation, message frames, the CFB stream
 * cipher, Snappy framing and yamux headers. The first tests compare encoders and decoders with
 * fixed hex vectors, split input and malformed input. The later ones replay recorded sessions:
 * chunks are joined per connection or per yamux stream into a Direction, whose decode peels off
 * the plain first frame and, on the control stream, decrypts the rest. checkControl runs on
 * connection or stream 1, whose run_id is then handed to checkWork for the others, and the
 * payloads gathered there are compared at the end.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "frp/crypto.h"
#include "frp/message.h"
#include "frp/snappy_frame.h"
#include "frp/yamux.h"

namespace saldex::frp {
namespace {

// Turns each pair of hex digits into one byte. A leftover single digit is dropped, so "abc" gives
// just 0xab, and std::stoi throws if a pair does not start with a hex digit.
std::string unhex(std::string_view h) {
    std::string out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

std::string hexOf(std::string_view s) { return toHex(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())); }

// Gives a writable view of the string's own storage, so a cipher applied to it changes the string
// in place. The view is valid only until the string is resized or destroyed.
std::span<std::uint8_t> bytes(std::string& s) { return std::span(reinterpret_cast<std::uint8_t*>(s.data()), s.size()); }

TEST(Vectors, KeysAndFrames) {
    EXPECT_EQ(privilegeKey("secret", 1700000000), "e3a695db849e21bae04f9af27c581dcc");
    auto k = deriveKey("secret");
    EXPECT_EQ(toHex(k), "8a69215e54aca50e54f738de611a87f9");
    auto empty = deriveKey("");
    EXPECT_EQ(toHex(empty), "cdc9dc4c472c37331281df4c232a8407");
    // A frame is one type byte, an 8-byte big-endian length and the JSON body: 68, then
    // 0000000000000002, then 7b7d for "{}".
    EXPECT_EQ(hexOf(encodeFrame(msg::Ping, "{}")), "6800000000000000027b7d");
    EXPECT_EQ(hexOf(encodeFrame(msg::ReqWorkConn, "{}")), "7200000000000000027b7d");
    // 0xe3069283 is the standard check value of CRC-32C for the digits 1 to 9.
    EXPECT_EQ(crc32c("123456789"), 0xe3069283u);
    // The opening window update carries the difference between the two window constants, 0x5c0000
    // or 6029312, in its last four bytes.
    auto open = yamux::encodeHeader({0, yamux::TypeWindowUpdate, yamux::FlagSYN, 1, yamux::kMaxWindow - yamux::kInitialWindow});
    EXPECT_EQ(toHex(open), "0001000100000001005c0000");
}

// The continuous CFB state across messages is what a per-message reset would break.
TEST(Vectors, EncryptedControlStream) {
    Iv iv{};
    // A fixed IV of 00 to 0f makes the ciphertext reproducible, so it can be compared byte for
    // byte.
    for (int i = 0; i < 16; ++i) iv[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    CfbCipher enc(CfbCipher::Mode::Encrypt, deriveKey("secret"), iv);
    std::string ping = encodeFrame(msg::Ping, "{}");
    enc.apply(bytes(ping));
    EXPECT_EQ(hexOf(ping), "dc0f8df813e99ddbfa42ac");
    std::string np = *encodeMessage(Message{msg::NewProxy, json{{"proxy_name", "web"}, {"proxy_type", "tcp"}, {"remote_port", 6000}}});
    // The header has to be checked before apply, which overwrites np with ciphertext. Its length
    // 0x3a is the 58 bytes of compact JSON that follow.
    EXPECT_EQ(hexOf(np.substr(0, 9)), "70000000000000003a");
    // The Ping frame used 11 keystream bytes, so this message starts at byte 11 of the first
    // 16-byte block. A new cipher object here would start again at byte 0 and give other
    // ciphertext.
    enc.apply(bytes(np));
    EXPECT_EQ(hexOf(np),
              "06f0f2fcbc00f9e49cdc66facbfb1bc7526ab20d0a89ac5a3b504d969e8709302f44893af5cf0ec66419fa9d5de4f603f14ca473"
              "888e0abca7b704d687311afc1ea52a");

    // Decrypting in odd-sized pieces gives the plaintext back.
    CfbCipher dec(CfbCipher::Mode::Decrypt, deriveKey("secret"), iv);
    // np already holds ciphertext here, so wire is the full 11 + 67 = 78 bytes as sent. Pieces of
    // 7 never line up with the 16-byte cipher block for long, and the last piece is a single byte.
    std::string wire = unhex("dc0f8df813e99ddbfa42ac") + np;
    for (std::size_t at = 0; at < wire.size(); at += 7) {
        std::size_t n = std::min<std::size_t>(7, wire.size() - at);
        dec.apply(std::span(reinterpret_cast<std::uint8_t*>(wire.data()) + at, n));
    }
    FrameDecoder d;
    d.feed(wire);
    EXPECT_EQ((*d.next())->type, msg::Ping);
    EXPECT_EQ(jsonInt((*d.next())->body, "remote_port"), 6000);
}

TEST(Snappy, HelloAndRoundTrip) {
    std::string out;
    SnappyFrameWriter w;
    w.encode("hello", out);
    // The 10-byte stream identifier comes first, then a chunk of type 01 (uncompressed) with
    // little-endian length 9: a 4-byte masked checksum plus the 5 bytes of "hello".
    EXPECT_EQ(hexOf(out), "ff060000734e61507059" "01090000bb1f1c19" "68656c6c6f");

    std::string big;
    // Long runs of 'a' compress well, while the short stretches between them vary. At 200000 bytes
    // the input exceeds the format's limit of 65536 uncompressed bytes per chunk, so it needs at
    // least four chunks.
    for (int i = 0; i < 200000; ++i) big.push_back(static_cast<char>(i % 251 < 200 ? 'a' : i % 7));
    std::string framed;
    SnappyFrameWriter w2;
    w2.encode(big, framed);
    EXPECT_LT(framed.size(), big.size());  // compressible data goes out as compressed chunks
    SnappyFrameReader r;
    std::string back;
    // Feeding 999 bytes at a time cuts through chunk headers and bodies, so the reader must keep
    // partial chunks between calls. Output is gathered in back across all calls.
    for (std::size_t at = 0; at < framed.size(); at += 999) ASSERT_TRUE(r.feed(framed.substr(at, 999), back));
    EXPECT_TRUE(r.idle());
    EXPECT_EQ(back, big);
}

TEST(Snappy, RejectsBadStreams) {
    struct Case {
        const char* name;
        std::string input;
        const char* error;
    };
    std::string good;
    SnappyFrameWriter w;
    w.encode("hello", good);
    std::string badCrc = good;
    // Byte 14 is the first checksum byte: 10 bytes of identifier plus the 4-byte chunk header come
    // before it. The data itself stays intact.
    badCrc[14] ^= 1;
    // substr(0, 10) keeps just the stream identifier and substr(10) drops it. The oversized case
    // supplies a header announcing 0xffffff bytes and no body, so the error must come from the
    // header alone.
    const Case cases[] = {
        {"no stream identifier", good.substr(10), "identifikátorem"},
        {"checksum", badCrc, "kontrolní součet"},
        {"reserved chunk type", good.substr(0, 10) + unhex("05010000") + "x", "typu 0x05"},
        {"oversized chunk", good.substr(0, 10) + unhex("00ffffff"), "příliš dlouhý"},
    };
    for (const auto& c : cases) {
        SnappyFrameReader r;
        std::string out;
        auto res = r.feed(c.input, out);
        ASSERT_FALSE(res) << c.name;
        // Matches a fragment of the Czech error text, so rewording those messages means updating
        // the tables in these tests too.
        EXPECT_NE(res.error().text().find(c.error), std::string::npos) << c.name << ": " << res.error().text();
    }
    // Padding chunks are skipped.
    SnappyFrameReader r;
    std::string out;
    // The padding chunk, type fe with length 2, sits between the identifier and the data chunk.
    ASSERT_TRUE(r.feed(good.substr(0, 10) + unhex("fe020000") + "pp" + good.substr(10), out));
    EXPECT_EQ(out, "hello");
}

TEST(FrameDecoder, MalformedFrames) {
    struct Case {
        const char* name;
        std::string input;
        const char* error;  // nullptr: needs more bytes
    };
    // The length is read as a signed number, so eight ff bytes mean -1. 0x2801 is 10241, one above
    // the limit, and is refused before any body arrives. The truncated body announces 5 bytes but
    // has 2.
    const Case cases[] = {
        {"unknown type", unhex("7a00000000000000027b7d"), "neznámý typ"},
        {"negative length", unhex("68ffffffffffffffff"), "záporná"},
        {"over 10240", unhex("680000000000002801"), "příliš dlouhá"},
        {"not json", unhex("680000000000000002") + "{]", "JSON"},
        {"json not an object", unhex("680000000000000002") + "[]", "JSON"},
        {"truncated header", unhex("6800000000"), nullptr},
        {"truncated body", unhex("680000000000000005") + "{}", nullptr},
    };
    for (const auto& c : cases) {
        FrameDecoder d;
        d.feed(c.input);
        // The result has three outcomes: an error for a malformed frame, success with an empty
        // value when more bytes are needed, and success with a message.
        auto r = d.next();
        if (!c.error) {
            ASSERT_TRUE(r) << c.name;
            EXPECT_FALSE(*r) << c.name;
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().text().find(c.error), std::string::npos) << c.name << ": " << r.error().text();
    }
    // Exactly 10240 bytes is allowed.
    std::string body = "{\"k\":\"" + std::string(10240 - 8, 'x') + "\"}";
    FrameDecoder d;
    // The fixed JSON text around the x characters takes 8 bytes, 6 before and 2 after, which
    // brings the body to exactly 10240.
    d.feed(encodeFrame(msg::Ping, body));
    ASSERT_TRUE(d.next().value().has_value());
}

TEST(Yamux, HeaderDecoding) {
    struct Case {
        std::string hex;
        bool ok;
        std::uint8_t type;
        std::uint16_t flags;
        std::uint32_t id, length;
    };
    // The 12 bytes are version, type, 2 bytes of flags, 4 of stream id and 4 of length, all
    // big-endian. The two rejected rows have version 1 and type 4.
    const Case cases[] = {
        {"0001000100000001005c0000", true, yamux::TypeWindowUpdate, yamux::FlagSYN, 1, 6029312},
        {"000200020000000000000007", true, yamux::TypePing, yamux::FlagACK, 0, 7},
        {"00000004000000030000000d", true, yamux::TypeData, yamux::FlagFIN, 3, 13},
        {"000300000000000000000001", true, yamux::TypeGoAway, 0, 0, 1},
        {"010000000000000100000000", false, 0, 0, 0, 0},
        {"000400000000000100000000", false, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        std::string raw = unhex(c.hex);
        auto h = yamux::decodeHeader(std::span<const std::uint8_t, 12>(reinterpret_cast<const std::uint8_t*>(raw.data()), 12));
        ASSERT_EQ(h.has_value(), c.ok) << c.hex;
        // A rejected header has no value to look at, so the field checks must be skipped.
        if (!c.ok) continue;
        EXPECT_EQ(h->type, c.type);
        EXPECT_EQ(h->flags, c.flags);
        EXPECT_EQ(h->streamId, c.id);
        EXPECT_EQ(h->length, c.length);
        EXPECT_EQ(hexOf(std::string_view(reinterpret_cast<const char*>(yamux::encodeHeader(*h).data()), 12)), c.hex);
    }
}

// ---- recorded sessions of the reference client and server ----

struct Chunk {
    int conn;
    bool c2s;
    std::string data;
};

// Reads one JSON object per line and keeps the file's order, which callers rely on when they
// append chunks to rebuild a byte stream. A file that cannot be opened gives an empty list.
std::vector<Chunk> loadTranscript(const std::string& name) {
    std::ifstream in(std::string(FRP_TESTDATA) + "/" + name);
    std::vector<Chunk> out;
    std::string line;
    while (std::getline(in, line)) {
        auto j = json::parse(line);
        out.push_back({j["conn"].get<int>(), j["dir"] == "c2s", unhex(j["hex"].get<std::string>())});
    }
    return out;
}

// One direction of a connection: plain frames, and after LoginResp (or for the
// control stream after Login) IV + CFB ciphertext of further frames.
struct Direction {
    std::string bytes;
    // The first decoder has been fed everything, so takeRest is needed to get back the bytes after
    // the plain frame. For control streams these are a 16-byte IV and ciphertext, which a second
    // decoder reads once decrypted. rawTail is filled only when control is false.
    std::vector<Message> decode(bool control, std::string* rawTail = nullptr) const {
        std::vector<Message> out;
        FrameDecoder d;
        d.feed(bytes);
        auto first = d.next();
        EXPECT_TRUE(first && *first);
        // EXPECT_TRUE records a failure but does not stop, and ASSERT macros cannot be used in a
        // function that returns a value, so this return prevents reading a missing message.
        if (!first || !*first) return out;
        out.push_back(**first);
        if (!control) {
            // After StartWorkConn/NewWorkConn the rest is payload.
            if (rawTail) *rawTail = d.takeRest();
            return out;
        }
        std::string rest = d.takeRest();
        EXPECT_GE(rest.size(), 16u);
        Iv iv{};
        std::memcpy(iv.data(), rest.data(), 16);
        std::string cipher = rest.substr(16);
        CfbCipher dec(CfbCipher::Mode::Decrypt, deriveKey("testtoken"), iv);
        dec.apply(std::span(reinterpret_cast<std::uint8_t*>(cipher.data()), cipher.size()));
        FrameDecoder e;
        e.feed(cipher);
        for (;;) {
            auto m = e.next();
            EXPECT_TRUE(m) << (m ? "" : m.error().text());
            if (!m || !*m) break;
            out.push_back(**m);
        }
        // The loop also ends when a frame is incomplete, so an empty buffer is what shows that the
        // stream ended on a frame boundary.
        EXPECT_EQ(e.buffered(), 0u);
        return out;
    }
};

std::vector<std::uint8_t> types(const std::vector<Message>& ms) {
    std::vector<std::uint8_t> t;
    for (const auto& m : ms) t.push_back(m.type);
    return t;
}

// Undoes the payload layers in order: take the 16-byte IV, decrypt the rest, then unpack the
// Snappy stream. The token must be the one the sessions were recorded with.
std::string decryptPayload(std::string wire) {
    Iv iv{};
    std::memcpy(iv.data(), wire.data(), 16);
    std::string c = wire.substr(16);
    CfbCipher dec(CfbCipher::Mode::Decrypt, deriveKey("testtoken"), iv);
    dec.apply(std::span(reinterpret_cast<std::uint8_t*>(c.data()), c.size()));
    SnappyFrameReader r;
    std::string out;
    EXPECT_TRUE(r.feed(c, out));
    return out;
}

// The reference client pings with tcpMux off only.
void checkControl(const Direction& c2s, const Direction& s2c, bool pings) {
    auto up = c2s.decode(true);
    EXPECT_EQ(up[0].type, msg::Login);
    EXPECT_EQ(jsonString(up[0].body, "user"), "agent");
    EXPECT_EQ(up[0].body["metas"]["company"], "12");
    // The key is recomputed from the recorded timestamp, so the check does not depend on the
    // current time.
    EXPECT_EQ(jsonString(up[0].body, "privilege_key"), privilegeKey("testtoken", jsonInt(up[0].body, "timestamp")));
    EXPECT_EQ(jsonInt(up[0].body, "pool_count"), 1);
    auto want = pings ? std::vector<std::uint8_t>{msg::Login, msg::Ping, msg::NewProxy, msg::NewProxy}
                      : std::vector<std::uint8_t>{msg::Login, msg::NewProxy, msg::NewProxy};
    EXPECT_EQ(types(up), want);
    std::vector<std::string> names;
    for (const auto& m : up)
        if (m.type == msg::NewProxy) names.push_back(jsonString(m.body, "proxy_name"));
    // Guards the next line, where names.size() - 2 would wrap around for fewer than two names.
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[names.size() - 2], "agent.enc");
    EXPECT_EQ(names.back(), "agent.mserver-7");

    auto down = s2c.decode(true);
    ASSERT_FALSE(down.empty());
    EXPECT_EQ(down[0].type, msg::LoginResp);
    EXPECT_EQ(jsonString(down[0].body, "run_id").size(), 16u);
    int resps = 0, reqs = 0, pongs = 0;
    for (const auto& m : down) {
        if (m.type == msg::NewProxyResp) {
            ++resps;
            EXPECT_EQ(jsonString(m.body, "remote_addr").substr(0, 1), ":");
            EXPECT_EQ(jsonString(m.body, "error"), "");
        }
        reqs += m.type == msg::ReqWorkConn;
        pongs += m.type == msg::Pong;
    }
    EXPECT_EQ(resps, 2);
    EXPECT_EQ(reqs, 3);
    EXPECT_EQ(pongs, pings ? 1 : 0);
}

void checkWork(const Direction& c2s, const Direction& s2c, const std::string& runId,
               std::map<std::string, std::pair<std::string, std::string>>& seen) {
    std::string up, down;
    auto a = c2s.decode(false, &up);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].type, msg::NewWorkConn);
    EXPECT_EQ(jsonString(a[0].body, "run_id"), runId);
    if (s2c.bytes.empty()) return;  // a pooled connection never used
    auto b = s2c.decode(false, &down);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].type, msg::StartWorkConn);
    std::string proxy = jsonString(b[0].body, "proxy_name");
    if (proxy == "agent.enc") {
        up = decryptPayload(up);
        down = decryptPayload(down);
    }
    // The pair holds what the server sent first and the client's answer second. A later connection
    // for the same proxy replaces the earlier entry.
    seen[proxy] = {down, up};
}

TEST(Transcript, TcpMuxOff) {
    std::map<int, Direction> c2s, s2c;
    for (const auto& ch : loadTranscript("session-tls-off-mux-off.jsonl")) (ch.c2s ? c2s : s2c)[ch.conn].bytes += ch.data;
    checkControl(c2s[1], s2c[1], true);
    std::string runId = jsonString(s2c[1].decode(true)[0].body, "run_id");
    std::map<std::string, std::pair<std::string, std::string>> seen;
    // Indexing s2c creates an empty Direction when the server sent nothing on that connection, and
    // checkWork accepts that as unused.
    for (auto& [conn, d] : c2s)
        if (conn != 1) checkWork(d, s2c[conn], runId, seen);
    EXPECT_EQ(seen["agent.mserver-7"], std::make_pair(std::string("hello mserver"), std::string("PONG:hello mserver")));
    EXPECT_EQ(seen["agent.enc"], std::make_pair(std::string("hello mserver"), std::string("PONG:hello mserver")));
}

TEST(Transcript, TcpMuxOn) {
    std::map<std::uint32_t, Direction> c2s, s2c;
    std::vector<yamux::Header> opens, acks;
    for (bool up : {true, false}) {
        std::string all;
        // The connection number is ignored here, so all chunks of one direction are joined as a
        // single yamux byte stream.
        for (const auto& ch : loadTranscript("session-tls-off-mux-on.jsonl"))
            if (ch.c2s == up) all += ch.data;
        std::size_t at = 0;
        while (at + 12 <= all.size()) {
            auto h = yamux::decodeHeader(std::span<const std::uint8_t, 12>(reinterpret_cast<const std::uint8_t*>(all.data() + at), 12));
            ASSERT_TRUE(h);
            at += 12;
            // Only data frames are followed by a body. In other types the length field is a value
            // such as a window increment, and skipping that many bytes would lose the next header.
            if (h->type == yamux::TypeData) {
                (up ? c2s : s2c)[h->streamId].bytes += all.substr(at, h->length);
                at += h->length;
            }
            if (h->flags & yamux::FlagSYN) opens.push_back(*h);
            if (h->flags & yamux::FlagACK) acks.push_back(*h);
        }
        // Catches a leftover partial header, and also a cut-off data body, since at would then
        // have moved past the end.
        EXPECT_EQ(at, all.size());
    }
    ASSERT_GE(opens.size(), 3u);
    for (std::size_t i = 0; i < opens.size(); ++i) {
        // Streams opened by the client have odd ids, so the openings must run 1, 3, 5 without
        // gaps.
        EXPECT_EQ(opens[i].streamId, 1 + 2 * i);
        EXPECT_EQ(opens[i].type, yamux::TypeWindowUpdate);
        EXPECT_EQ(opens[i].length, 6029312u);
    }
    EXPECT_EQ(acks.size(), opens.size());
    checkControl(c2s[1], s2c[1], false);
    std::string runId = jsonString(s2c[1].decode(true)[0].body, "run_id");
    std::map<std::string, std::pair<std::string, std::string>> seen;
    for (auto& [id, d] : c2s)
        if (id != 1) checkWork(d, s2c[id], runId, seen);
    EXPECT_EQ(seen["agent.mserver-7"], std::make_pair(std::string("hello mserver"), std::string("PONG:hello mserver")));
    EXPECT_EQ(seen["agent.enc"], std::make_pair(std::string("hello mserver"), std::string("PONG:hello mserver")));
}

}  // namespace
}  // namespace saldex::frp
