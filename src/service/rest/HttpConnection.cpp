/*
 * Carries one HTTP connection from its first byte to its close as a chain of asynchronous steps.
 * WaitForRequest, ReadHead, OnHead, ReadBody and OnBody take a request in, Dispatch hands it to
 * the REST layer, and Answer and Write send the result and return to WaitForRequest while the
 * connection is kept alive. Steps run on the stream's executor; a request that may wait on files
 * is handled on a worker, which posts its answer back. A request turned down here goes through
 * Refuse, then Linger drains what the client still sends. Each pending handler holds a shared
 * pointer, so the object outlives its own operations.
 */
#include "service/rest/HttpConnection.h"

#include "core/Text.h"
#include "service/rest/HttpHost.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cctype>

namespace tal::service::rest::detail {

namespace {

// Kept for the program's whole life because net::buffer only points at the text while the
// asynchronous write runs.
const std::string ContinueLine = "HTTP/1.1 100 Continue\r\n\r\n";
// How long, and how much, a refused client may still send before the connection closes.
constexpr std::chrono::seconds LingerDeadline{2};
constexpr std::size_t LingerBytes = 4 * THttpHost::MaxRequestBody;
// After a request this large the allocator gives its free memory back to the system: a burst
// of large bodies would otherwise keep the program at its peak for good.
constexpr std::size_t TrimAfterBody = 256 * 1024;

// A plain tick count; the rate methods rebuild a time_point from it with the same clock's
// duration.
std::chrono::steady_clock::rep Now() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

} // namespace

THttpConnection::THttpConnection(tcp::socket socket, IConnectionHost& host)
    : FStream(TReadCountingPolicy(), std::move(socket)), FRead(FStream.rate_policy().Read()),
      FDelay(FStream.get_executor()), FHost(host) {
    FIdleSince = Now();
    FAcceptedAt = FIdleSince;
}

double THttpConnection::BytesPerSecondSinceAccept(std::chrono::steady_clock::time_point now) const {
    const std::chrono::steady_clock::time_point accepted{
        std::chrono::steady_clock::duration(FAcceptedAt)};
    // At least 10 ms is assumed, so a fresh connection neither divides by zero nor shows an absurd
    // rate: 500 bytes after 1 ms count as 50,000 a second, not 500,000.
    const std::chrono::duration<double> age =
        std::max<std::chrono::steady_clock::duration>(now - accepted, std::chrono::milliseconds(10));
    return static_cast<double>(FRead->load()) / age.count();
}

std::optional<double>
THttpConnection::RateSinceAccept(std::chrono::steady_clock::time_point now) const {
    // No rate is given once OnHead has found the connection fast enough, nor before a byte has
    // come; silence is not reported as a rate of zero.
    if (FProven.load() || FRead->load() == 0) {
        return std::nullopt;
    }
    return BytesPerSecondSinceAccept(now);
}

std::optional<double>
THttpConnection::ReceiveRate(std::chrono::steady_clock::time_point now) const {
    if (!FReceiving.load()) {
        return std::nullopt;
    }
    const std::chrono::steady_clock::time_point since{
        std::chrono::steady_clock::duration(FReceivingSince.load())};
    const std::chrono::duration<double> elapsed = now - since;
    // Under a second the figure would say little. After that, 30,000 bytes over 3 s give 10,000 a
    // second.
    if (elapsed < std::chrono::seconds(1)) {
        return std::nullopt;
    }
    return static_cast<double>(FRead->load() - FReadBefore.load()) / elapsed.count();
}

// Separate from the constructor because shared_from_this needs a shared pointer that already owns
// the object.
void THttpConnection::Start() {
    net::dispatch(FStream.get_executor(), [self = shared_from_this()] { self->WaitForRequest(); });
}

void THttpConnection::CloseSoon() {
    // Posted, not dispatched, so Close and its call to FHost.Forget never run inside the caller's
    // own call.
    net::post(FStream.get_executor(), [self = shared_from_this()] { self->Close(); });
}

// Errors after which nobody is left to read an answer, or the operation was cancelled or timed
// out; EndOnReadError then closes without writing one.
bool THttpConnection::PeerGone(beast::error_code error) {
    return error == beast::error::timeout || error == http::error::end_of_stream ||
           error == http::error::partial_message || error == net::error::eof ||
           error == net::error::operation_aborted || error == net::error::connection_reset ||
           error == net::error::broken_pipe;
}

void THttpConnection::WaitForRequest() {
    if (FClosed) {
        return;
    }
    FIdleSince = Now();
    FIdle = true;
    // Without this check a pipelined request already in the buffer would wait for bytes the client
    // has no reason to send.
    if (FBuffer.size() > 0) { // the next request came with the last one
        ReadHead();
        return;
    }
    // Waiting for a first byte is idling; the head's deadline starts once it comes.
    FStream.expires_after(THttpHost::IdleKeepAlive);
    FStream.async_read_some(FBuffer.prepare(8192),
                            [self = shared_from_this()](beast::error_code error, std::size_t n) {
                                // Committed before the error check; n is zero when nothing was
                                // read, so this is harmless on failure.
                                self->FBuffer.commit(n);
                                if (error || self->FClosed) {
                                    self->Close();
                                    return;
                                }
                                self->ReadHead();
                            });
}

void THttpConnection::ReadHead() {
    FIdle = false;
    // The counter runs over the whole connection, so this mark gives ReceiveRate the present
    // request's share. Mark and time are set before FReceiving, so a reader that sees the flag
    // finds this request's figures.
    FReadBefore = FRead->load();
    FReceivingSince = Now();
    FReceiving = true;
    // A Beast parser serves one message only, so each request gets a new one.
    FParser.emplace();
    FParser->header_limit(static_cast<std::uint32_t>(THttpHost::MaxHeaderBytes));
    FParser->body_limit(THttpHost::MaxRequestBody);
    FStream.expires_after(THttpHost::HeaderDeadline);
    http::async_read_header(
        FStream, FBuffer, *FParser,
        [self = shared_from_this()](beast::error_code error, std::size_t) { self->OnHead(error); });
}

void THttpConnection::OnHead(beast::error_code error) {
    if (FClosed) {
        return;
    }
    if (error) {
        EndOnReadError(error);
        return;
    }
    if (!FProven) {
        // Once true it stays true: a connection that reached the minimum rate by the end of one
        // head is not measured from its accept again, and later idle time cannot count against it.
        FProven = BytesPerSecondSinceAccept(std::chrono::steady_clock::now()) >=
                  THttpHost::MinDataRate;
    }
    const auto& request = FParser->get();
    std::size_t fields = 0;
    std::size_t lengths = 0;
    std::size_t codings = 0;
    for (const auto& field : request) {
        ++fields;
        lengths += field.name() == http::field::content_length ? 1u : 0u;
        codings += field.name() == http::field::transfer_encoding ? 1u : 0u;
    }
    if (request.target().size() > THttpHost::MaxTargetLength) {
        Refuse(414);
        return;
    }
    if (fields > THttpHost::MaxHeaderCount) {
        Refuse(431);
        return;
    }
    // Shapes that two parsers may read as different requests (request smuggling).
    if (lengths > 1 || (lengths == 1 && codings > 0)) {
        // For example two Content-Length fields, or one beside "Transfer-Encoding: chunked".
        Refuse(400);
        return;
    }
    // Chunked alone is the one transfer coding read here; with any other the body would be
    // taken for the next request.
    if (codings > 1 ||
        (codings == 1 &&
         core::LowerAscii(std::string(request[http::field::transfer_encoding])) != "chunked")) {
        // "Chunked" passes in any letter case; "gzip, chunked" in one field, or two
        // Transfer-Encoding fields, end here.
        Refuse(501);
        return;
    }
    // A request without a body is complete with its head.
    if (FParser->is_done()) {
        Dispatch();
        return;
    }
    if (core::LowerAscii(std::string(request[http::field::expect])) == "100-continue") {
        FStream.expires_after(THttpHost::TransferDeadline);
        // A client that sent this expectation may hold its body back until it sees the interim
        // line, so the body is read only after the write ends.
        net::async_write(FStream, net::buffer(ContinueLine),
                         [self = shared_from_this()](beast::error_code written, std::size_t) {
                             if (written || self->FClosed) {
                                 self->Close();
                                 return;
                             }
                             self->ReadBody();
                         });
        return;
    }
    ReadBody();
}

void THttpConnection::ReadBody() {
    // One deadline for the whole body: it is not renewed as pieces arrive, so a trickle cannot
    // stretch it.
    FStream.expires_after(THttpHost::TransferDeadline);
    http::async_read(
        FStream, FBuffer, *FParser,
        [self = shared_from_this()](beast::error_code error, std::size_t) { self->OnBody(error); });
}

void THttpConnection::OnBody(beast::error_code error) {
    if (FClosed) {
        return;
    }
    if (error) {
        EndOnReadError(error);
    } else {
        Dispatch();
    }
}

void THttpConnection::EndOnReadError(beast::error_code error) {
    if (error == http::error::header_limit) {
        Refuse(431);
    } else if (error == http::error::body_limit) {
        Refuse(413);
    } else if (PeerGone(error)) {
        Close();
    } else {
        Refuse(400);
    }
}

void THttpConnection::Dispatch() {
    FReceiving = false;
    // A reference into the parser: everything needed is copied or moved out before FParser is
    // reset below.
    auto& message = FParser->get();
    TRestRequest request;
    request.Method = std::string(message.method_string());
    request.Target = std::string(message.target());
    for (const auto& field : message) {
        request.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.Body = std::move(message.body());
    const std::string encoding =
        core::LowerAscii(std::string(message[http::field::content_encoding]));
    // Both flags describe the request being answered and are read later by Write, when the parser
    // is gone.
    FKeepAlive = message.keep_alive();
    FHeadOnly = core::LowerAscii(std::string(message.method_string())) == "head";
    FParser.reset();
    if (!encoding.empty() && encoding != "identity") {
        if (encoding != "gzip" && encoding != "x-gzip" && encoding != "deflate") {
            Refuse(415);
            return;
        }
        // Inflated a piece at a time up to the cap: a small gzip stream can hold gigabytes.
        std::string inflated;
        switch (InflateCapped(request.Body, THttpHost::MaxRequestBody, inflated)) {
        case TInflateResult::irDone:
            request.Body = std::move(inflated);
            break;
        case TInflateResult::irTooLarge:
            Refuse(413);
            return;
        case TInflateResult::irBroken:
            Refuse(400);
            return;
        }
    }
    // Once a large request is answered its memory is given back, a moment later when its body
    // has been freed.
    const bool large = request.Body.size() >= TrimAfterBody;
    // Size is taken after inflating, so 10 KB of gzip that grows to 300 KB counts as large.
    if (!FHost.Rest().MayWaitOnFiles(request)) {
        // A status poll, a login: answered here, without two hand-overs between threads.
        Answer(FHost.Rest().Handle(request));
        if (large) {
            FHost.GiveMemoryBackSoon();
        }
        return;
    }
    FHost.RunOnWorker([self = shared_from_this(), request = std::move(request), large] {
        TRestResponse answer = self->FHost.Rest().Handle(request);
        if (large) {
            self->FHost.GiveMemoryBackSoon();
        }
        // Back to the stream's executor, since the connection's state and stream are not to be
        // touched from a worker thread.
        net::post(self->FStream.get_executor(), [self, answer = std::move(answer)]() mutable {
            self->Answer(std::move(answer));
        });
    });
}

void THttpConnection::Answer(TRestResponse answer) {
    if (FClosed) {
        return;
    }
    if (answer.Delay.count() <= 0) {
        Write(std::move(answer));
        return;
    }
    // Held back without holding a thread.
    FDelay.expires_after(answer.Delay);
    FDelay.async_wait(
        [self = shared_from_this(), answer = std::move(answer)](beast::error_code error) mutable {
            // Close cancels the timer, but a handler already queued by then arrives without an
            // error, so FClosed is checked too.
            if (!error && !self->FClosed) {
                self->Write(std::move(answer));
            }
        });
}

void THttpConnection::Write(TRestResponse answer) {
    // As the platform answers: HTTP/1.1 with "Connection: Keep-Alive" on a connection that
    // stays open, HTTP/1.0 on one that closes; the REST layer's headers first, then the length
    // and the type.
    auto response = std::make_shared<TResponse>();
    response->version(FKeepAlive ? 11 : 10);
    response->result(static_cast<unsigned>(answer.Status));
    response->reason(ReasonPhrase(answer.Status));
    for (const auto& [name, value] : answer.Headers) {
        response->insert(name, value);
    }
    // Taken before the body is moved away, and also sent for HEAD, where it gives the length of
    // the body left out.
    response->insert(http::field::content_length, std::to_string(answer.Body.size()));
    if (!answer.ContentType.empty()) {
        response->insert(http::field::content_type, answer.ContentType);
    }
    if (FKeepAlive) {
        response->insert(http::field::connection, "Keep-Alive");
    }
    if (!FHeadOnly) {
        response->body() = std::move(answer.Body);
    }
    // async_write keeps only a reference to the message, so the member holds it until the handler
    // releases it.
    FResponse = response;
    FStream.expires_after(THttpHost::TransferDeadline);
    http::async_write(FStream, *FResponse,
                      [self = shared_from_this()](beast::error_code error, std::size_t) {
                          self->FResponse.reset();
                          // Tested before FKeepAlive, which Refuse has also cleared: otherwise a
                          // refused connection would close at once and never linger.
                          if (!error && self->FRefused) {
                              self->Linger();
                              return;
                          }
                          if (error || !self->FKeepAlive) {
                              self->Close();
                              return;
                          }
                          self->WaitForRequest();
                      });
}

// Resetting the parser ends any reference into its message, so callers return straight after this.
void THttpConnection::Refuse(int status) {
    FReceiving = false;
    FKeepAlive = false; // what follows the refused head cannot be read as a request
    FHeadOnly = false;
    FRefused = true;
    FParser.reset();
    Write(ErrorResponse(status, ""));
}

void THttpConnection::Linger() {
    beast::error_code ignored;
    // Only the sending side closes, which tells the client the answer is complete. Closing fully
    // with unread input can make TCP reset the connection and lose the answer before the client
    // reads it.
    FStream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    FBuffer.consume(FBuffer.size());
    // Set once for the whole drain; DrainSome does not renew it.
    FStream.expires_after(LingerDeadline);
    DrainSome();
}

void THttpConnection::DrainSome() {
    FStream.async_read_some(FBuffer.prepare(65536),
                            [self = shared_from_this()](beast::error_code error, std::size_t n) {
                                // The bytes are counted but never committed, so each read reuses
                                // the same space and the buffer does not grow.
                                self->FDrained += n;
                                if (error || self->FClosed || self->FDrained > LingerBytes) {
                                    self->Close();
                                    return;
                                }
                                self->DrainSome();
                            });
}

void THttpConnection::Close() {
    // Several paths may end here for one connection; only the first does the work, so the host is
    // told once.
    if (FClosed) {
        return;
    }
    FClosed = true;
    FIdle = false;
    FReceiving = false;
    FDelay.cancel();
    beast::error_code ignored;
    FStream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    FStream.close();
    // Last, because the host may drop its pointer here; the caller's own shared pointer keeps the
    // object alive until the handler returns.
    FHost.Forget(*this);
}

} // namespace tal::service::rest::detail
