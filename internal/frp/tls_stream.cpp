/*
 * Moves plaintext through OpenSSL by way of two memory buffers that coroutines fill from and drain
 * to the socket. A call into OpenSSL takes ciphertext from in_ and leaves its own in out_; fill()
 * then receives more when OpenSSL asks for it, and flush() sends what piled up. One reader and
 * several writers can share a stream, since writing_ lets a single flush() use the socket while
 * the others wait. The flags and buffers have no lock, so calls for one stream must not run on two
 * threads at once.
 */
#include "frp/tls_stream.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstring>
#include <tuple>

#include "platform/error_text.h"

namespace saldex::frp {

namespace {
constexpr std::size_t kInitialIn = 16 * 1024;
// Starting from kInitialIn, four doublings reach this limit: 16, 32, 64, 128, 256 KiB.
constexpr std::size_t kMaxIn = 256 * 1024;
constexpr std::size_t kWriteChunk = 256 * 1024;
}  // namespace

// The BIO under the SSL object: reads from in_, appends to out_, never blocks.
struct TlsBio {
    static TlsStream* self(BIO* b) { return static_cast<TlsStream*>(BIO_get_data(b)); }

    // Takes the whole of data each time, so OpenSSL gets no WANT_WRITE and callers need to handle
    // only WANT_READ.
    static int write(BIO* b, const char* data, std::size_t len, std::size_t* written) {
        self(b)->out_.append(data, len);
        *written = len;
        return 1;
    }

    static int read(BIO* b, char* data, std::size_t len, std::size_t* got) {
        BIO_clear_retry_flags(b);
        TlsStream* t = self(b);
        std::size_t have = t->inEnd_ - t->inOff_;
        if (have == 0) {
            *got = 0;
            // With the retry flag SSL_get_error says WANT_READ and the caller goes to fill().
            // After the socket's end the flag stays off, so OpenSSL sees an end of input instead
            // of asking for bytes that will not come.
            if (!t->inEof_) BIO_set_retry_read(b);
            return 0;
        }
        std::size_t n = std::min(len, have);
        std::memcpy(data, t->in_.data() + t->inOff_, n);
        t->inOff_ += n;
        *got = n;
        return 1;
    }

    // OpenSSL flushes its BIO at the end of a handshake flight and takes 0 as a failure. There is
    // nothing to do here, as flush() does the sending.
    static long ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

    static int create(BIO* b) {
        BIO_set_init(b, 1);
        return 1;
    }

    static BIO_METHOD* method() {
        // Built once, at the first call, and shared by the streams for the life of the process.
        static BIO_METHOD* m = [] {
            BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "saldex tls buffers");
            BIO_meth_set_write_ex(bm, &TlsBio::write);
            BIO_meth_set_read_ex(bm, &TlsBio::read);
            BIO_meth_set_ctrl(bm, &TlsBio::ctrl);
            BIO_meth_set_create(bm, &TlsBio::create);
            return bm;
        }();
        return m;
    }
};

TlsStream::TlsStream(asio::ip::tcp::socket s, SSL_CTX* ctx)
    : s_(std::move(s)), ssl_(SSL_new(ctx)), written_(s_.get_executor()) {
    if (!ssl_) throw ConnError("TLS nelze připravit");
    BIO* bio = BIO_new(TlsBio::method());
    BIO_set_data(bio, this);
    // The same BIO serves both directions, and SSL_set_bio then takes over its single reference,
    // so SSL_free in the destructor releases the BIO too.
    SSL_set_bio(ssl_, bio, bio);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

// Turns a failed call into text. It reads the thread's OpenSSL error queue, so it must run before
// other OpenSSL work on that thread, and it empties the queue so that the next call starts without
// old errors.
std::string TlsStream::failure(int rc) const {
    int e = SSL_get_error(ssl_, rc);
    unsigned long err = ERR_peek_last_error();
    std::string why;
    if (err != 0) {
        const char* reason = ERR_reason_error_string(err);
        why = reason ? reason : "chyba TLS";
        if (ERR_GET_REASON(err) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
            long v = SSL_get_verify_result(ssl_);
            if (v != X509_V_OK) why += std::string(": ") + X509_verify_cert_error_string(v);
        }
    } else if (e == SSL_ERROR_SYSCALL || inEof_) {
        why = "spojení bylo ukončeno";
    } else {
        why = "chyba TLS " + std::to_string(e);
    }
    ERR_clear_error();
    return why;
}

awaitable<void> TlsStream::flush() {
    if (writing_) {
        // The writer at work sends what was added meanwhile; wait for it to finish.
        while (writing_) co_await written_.wait();
        if (!writeError_.empty()) throw ConnError(writeError_);
        co_return;
    }
    writing_ = true;
    asio::error_code ec;
    while (!out_.empty() && !ec) {
        sending_.clear();
        // The swap gives async_write a buffer that stays put while OpenSSL goes on appending to
        // out_. What was appended during the send goes out in the next round of the loop.
        sending_.swap(out_);
        std::tie(ec, std::ignore) = co_await asio::async_write(s_, asio::buffer(sending_), asTuple);
    }
    writing_ = false;
    written_.notify();
    if (ec) {
        writeError_ = platform::errorText(ec);
        throw ConnError(writeError_);
    }
}

awaitable<bool> TlsStream::fill() {
    if (inOff_ == inEnd_) {
        inOff_ = inEnd_ = 0;
    } else if (inOff_ > 0) {
        std::memmove(in_.data(), in_.data() + inOff_, inEnd_ - inOff_);
        inEnd_ -= inOff_;
        inOff_ = 0;
    }
    asio::error_code ec;
    // The wait is only for readability, so no buffer has to exist until bytes are there; it is
    // allocated again below.
    if (inEnd_ == 0 && reads_.over()) {
        // Nothing buffered and no burst: the connection idles, and waits without a buffer.
        std::vector<std::uint8_t>().swap(in_);
        std::tie(ec) = co_await s_.async_wait(asio::socket_base::wait_read, asTuple);
    }
    std::size_t n = 0;
    if (!ec) {
        if (in_.empty()) in_.resize(kInitialIn);
        std::tie(ec, n) = co_await s_.async_read_some(asio::buffer(in_.data() + inEnd_, in_.size() - inEnd_), asTuple);
    }
    reads_.saw(n);
    if (ec == asio::error::eof) {
        // Set before returning, because the BIO's read and failure() both tell an ended socket
        // from a merely empty buffer by it.
        inEof_ = true;
        co_return false;
    }
    if (ec) throw ConnError(platform::errorText(ec), core::ErrorKind::Unavailable);
    inEnd_ += n;
    // Idle connections keep a small buffer; one whose reads fill it gets a bigger one.
    if (inEnd_ == in_.size() && in_.size() < kMaxIn) in_.resize(in_.size() * 2);
    co_return true;
}

// Repeats three steps until OpenSSL is done: advance the handshake, send what it produced, receive
// more if it asks. The failure text is taken before flush(), which can suspend and let other
// coroutines change the error queue. The flush also comes before the return on success, as the
// last step may have left a message for the peer.
awaitable<void> TlsStream::handshake(Role role) {
    if (role == Role::Client)
        SSL_set_connect_state(ssl_);
    else
        SSL_set_accept_state(ssl_);
    for (;;) {
        ERR_clear_error();
        int rc = SSL_do_handshake(ssl_);
        bool wantRead = rc != 1 && SSL_get_error(ssl_, rc) == SSL_ERROR_WANT_READ;
        std::string why = rc == 1 || wantRead ? std::string() : failure(rc);
        // An alert that explains a failure is sent before giving up.
        co_await flush();
        if (rc == 1) co_return;
        if (!wantRead) throw ConnError(why);
        if (!co_await fill()) throw ConnError("spojení bylo ukončeno během navazování TLS");
    }
}

// Returns 0 at the end of the stream, whether by close_notify or by the socket's end. With a 64
// KiB buffer and four full 16 KiB records in in_, one call returns all four; with a 1000-byte
// buffer the rest of a record stays in OpenSSL for the next call.
awaitable<std::size_t> TlsStream::readSome(std::span<std::uint8_t> buf) {
    for (;;) {
        ERR_clear_error();
        std::size_t n = 0;
        int rc = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
        if (rc == 1) {
            // Take whatever else is already buffered, record by record, without another call.
            std::size_t more = 0;
            while (n < buf.size() && (SSL_pending(ssl_) > 0 || inOff_ < inEnd_) &&
                   SSL_read_ex(ssl_, buf.data() + n, buf.size() - n, &more) == 1)
                n += more;
            // The extra read may have stopped at an incomplete record or an error. The bytes
            // gathered before it are still returned.
            ERR_clear_error();
        }
        // Reading may have produced an answer (a key update, say); a writer at work takes
        // it along, and the reader does not wait for that writer.
        if (!out_.empty() && !writing_) co_await flush();
        if (rc == 1) co_return n;
        int e = SSL_get_error(ssl_, rc);
        if (e == SSL_ERROR_ZERO_RETURN) co_return 0;
        if (e == SSL_ERROR_WANT_READ) {
            if (!co_await fill()) co_return 0;
            continue;
        }
        // A peer that drops the socket without close_notify ends the stream too.
        if (inEof_) co_return 0;
        throw ConnError(failure(rc));
    }
}

awaitable<void> TlsStream::write(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        ERR_clear_error();
        std::size_t n = 0;
        // Encrypting in pieces bounds the ciphertext one call adds to out_: 600 KiB goes as 256,
        // 256 and 88 KiB, each flushed before the next is encrypted.
        int rc = SSL_write_ex(ssl_, data.data(), std::min(data.size(), kWriteChunk), &n);
        if (rc != 1) throw ConnError(failure(rc));
        data = data.subspan(n);
        co_await flush();
    }
}

// Errors are ignored, so closing an already closed socket is fine. Closing ends the pending socket
// operations with an error, which their coroutines then report.
void TlsStream::close() {
    asio::error_code ec;
    s_.shutdown(asio::socket_base::shutdown_both, ec);
    s_.close(ec);
    written_.notify();
}

}  // namespace saldex::frp
