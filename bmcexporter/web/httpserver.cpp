#include "httpserver.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include <openssl/ssl.h>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace bmcexport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Without a limit of requests in flight (--web.max-requests 0), the
// threads they may take at once; past them work waits for a free one.
constexpr std::size_t kUnlimitedWorkers = 1024;
// A worker idle this long ends: longer than a scrape interval, so that a
// steady load keeps its threads.
constexpr std::chrono::seconds kWorkerIdle{60};
// Credentials of one client address waiting for bcrypt at once; past it
// that address is told to come back later.
constexpr std::size_t kBcryptWaitingPerClient = 4;
// What a refused client may still send while its refusal goes out, so
// that it reads the refusal rather than a reset.
constexpr std::chrono::milliseconds kLinger{1000};
// When the process is out of descriptors: the next try at an accept.
constexpr std::chrono::milliseconds kAcceptRetry{50};

std::chrono::milliseconds Ms(int ms) { return std::chrono::milliseconds(ms); }

}  // namespace

class HttpServer::Connection {
public:
    explicit Connection(HttpServer* server) : server_(server) {
        where_ = server_->connections_.insert(server_->connections_.end(), this);
    }
    virtual ~Connection() { Unlist(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Ends it at once: its operations complete, cancelled.
    virtual void Close() = 0;

    // Waiting for (or reading) a request; working on one (scrape,
    // bcrypt); writing its answer.
    enum class State { kWaiting, kWorking, kWriting };
    State state() const { return state_; }
    Clock::time_point since() const { return since_; }

protected:
    void Enter(State state) {
        if (state != state_) since_ = Clock::now();
        state_ = state;
    }
    // Out of the count of connections held, at its close.
    void Unlist() {
        if (!fListed_) return;
        server_->connections_.erase(where_);
        fListed_ = false;
    }
    HttpServer* server_;

private:
    std::list<Connection*>::iterator where_;
    bool fListed_ = true;
    State state_ = State::kWaiting;
    Clock::time_point since_ = Clock::now();
};

template <class Stream>
class HttpServer::Session : public HttpServer::Connection,
                            public std::enable_shared_from_this<HttpServer::Session<Stream>> {
public:
    static constexpr bool kTls = !std::is_same<Stream, beast::tcp_stream>::value;

    template <class... Args>
    Session(HttpServer* server, std::string source, Args&&... args)
        : Connection(server),
          stream_(std::forward<Args>(args)...),
          buffer_(server->limits_.maxHeaderBytes + 4096),
          source_(std::move(source)) {}

    void Run() {
        // From the connection's opening: the handshake and the first
        // request's headers share this one bound.
        Lowest().expires_after(Ms(server_->limits_.headerTimeoutMs));
        if constexpr (kTls) {
            stream_.async_handshake(asio::ssl::stream_base::server,
                                    [self = this->shared_from_this()](beast::error_code ec) {
                                        if (ec) return self->Close();
                                        self->ReadHead();
                                    });
        } else {
            ReadHead();
        }
    }

    // At once, with a reset: what is still queued for a client that did
    // not take it would otherwise hold the kernel's memory after the close,
    // for as long as that client likes. fReset false: a client done with
    // the connection still gets what is queued.
    void Close() override { Close(true); }
    void Close(bool fReset) {
        Unlist();
        beast::error_code ec;
        if (fReset) Lowest().socket().set_option(asio::socket_base::linger(true, 0), ec);
        Lowest().close();
    }

private:
    beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }

    // Between requests: the idle bound until a byte comes, then the
    // header bound. Bytes of a pipelined request may already be here.
    void AwaitRequest() {
        Enter(State::kWaiting);
        if (buffer_.size() != 0) {
            Lowest().expires_after(Ms(server_->limits_.headerTimeoutMs));
            return ReadHead();
        }
        Lowest().expires_after(Ms(server_->limits_.idleTimeoutMs));
        stream_.async_read_some(buffer_.prepare(512),
                                [self = this->shared_from_this()](beast::error_code ec, std::size_t cb) {
                                    self->buffer_.commit(cb);
                                    if (ec) return self->Close();
                                    self->Lowest().expires_after(Ms(self->server_->limits_.headerTimeoutMs));
                                    self->ReadHead();
                                });
    }

    void ReadHead() {
        parser_.emplace();
        LimitParser(&*parser_, server_->limits_.maxHeaderBytes);
        http::async_read(stream_, buffer_, *parser_,
                         [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->OnHead(ec); });
    }

    void OnHead(beast::error_code ec) {
        if (ec) {
            const HttpResponse refusal = RefusalFor(ec);
            if (refusal.status == 0) return Close();
            return Write(refusal);
        }
        Enter(State::kWorking);
        Lowest().expires_never();
        request_.source = source_;
        request_.arrived = Clock::now();
        HttpResponse refusal;
        if (!Interpret(parser_->get(), &request_, &refusal)) return Write(refusal);
        if (!server_->auth_) return Route();
        server_->Authenticate(request_, [self = this->shared_from_this()](bool fOk) {
            if (!fOk) {
                HttpResponse r = TextResponse(401, "Unauthorized");
                r.headers.emplace_back("WWW-Authenticate", "Basic realm=\"bmcexporter\"");
                return self->Write(r);
            }
            self->Route();
        });
    }

    void Route() {
        HttpResponse refusal;
        const Handler* handler = server_->router_.Find(request_, &refusal);
        if (handler == nullptr) return Write(refusal);
        (*handler)(request_, [self = this->shared_from_this()](HttpResponse r) { self->Write(r); });
    }

    void Write(const HttpResponse& r) {
        Enter(State::kWriting);
        const bool fKeep = request_.fKeepAlive && !r.fClose && parser_ && parser_->is_done();
        response_.emplace(static_cast<http::status>(r.status), 11);
        response_->set(http::field::content_type, r.contentType);
        for (const auto& h : server_->headers_) response_->set(h.first, h.second);
        for (const auto& h : r.headers) response_->set(h.first, h.second);
        response_->keep_alive(fKeep);
        if (request_.fHead) {
            // As GET would, without the body.
            response_->content_length(r.body.size());
        } else {
            response_->body() = r.body;
            response_->prepare_payload();
        }
        request_ = HttpRequest();
        Lowest().expires_after(Ms(server_->limits_.writeTimeoutMs));
        http::async_write(stream_, *response_,
                          [self = this->shared_from_this(), fKeep](beast::error_code ec, std::size_t) {
                              self->response_.reset();
                              if (ec) return self->Close();
                              if (fKeep) return self->AwaitRequest();
                              self->Linger();
                          });
    }

    // The answer is out and the connection ends: no more is sent, and what
    // the client still sends is read for a moment and dropped.
    void Linger() {
        Unlist();
        if constexpr (kTls) {
            Close();
        } else {
            beast::error_code ec;
            Lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
            Lowest().expires_after(kLinger);
            Drain();
        }
    }

    void Drain() {
        buffer_.clear();
        stream_.async_read_some(buffer_.prepare(4096),
                                [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                                    if (ec) return self->Close(ec != asio::error::eof);
                                    self->Drain();
                                });
    }

    Stream stream_;
    beast::flat_buffer buffer_;
    std::string source_;
    std::optional<RequestParser> parser_;
    HttpRequest request_;
    std::optional<http::response<http::string_body>> response_;
};

HttpServer::HttpServer(const WebLimits& limits, ssl_ctx_st* tls, std::shared_ptr<BasicAuth> auth)
    : limits_(limits), auth_(std::move(auth)) {
    // Each piece of work in flight has a thread, so none waits behind
    // another that waits on a BMC.
    maxWorkers_ = limits_.maxRequests == 0 ? kUnlimitedWorkers : limits_.maxRequests;
    if (tls != nullptr) {
        SSL_CTX_up_ref(tls);
        tls_ = std::make_unique<asio::ssl::context>(tls);
    }
}

HttpServer::~HttpServer() {
    Stop();
    // The connections these hold close while the loop's services are there.
    pool_.reset();
    bcrypt_.reset();
    waiting_.clear();
    acceptors_.clear();
}

bool HttpServer::Start(std::vector<Listener> listeners, std::string* pWhy) {
    for (Listener& l : listeners) {
        sockaddr_storage ss{};
        socklen_t cb = sizeof(ss);
        if (getsockname(l.fd(), reinterpret_cast<sockaddr*>(&ss), &cb) != 0) {
            *pWhy = "cannot examine the socket of " + l.where();
            return false;
        }
        auto acceptor = std::make_unique<tcp::acceptor>(ioc_);
        beast::error_code ec;
        acceptor->assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), l.fd(), ec);
        if (ec) {
            *pWhy = "cannot serve " + l.where() + ": " + ec.message();
            return false;
        }
        l.Release();
        acceptor->non_blocking(true, ec);
        acceptors_.push_back(std::move(acceptor));
    }
    retry_ = std::make_unique<asio::steady_timer>(ioc_);
    for (size_t i = 0; i < acceptors_.size(); ++i) Accept(i);
    Workers::Limits workers;
    workers.maxThreads = maxWorkers_;
    workers.idle = kWorkerIdle;
    try {
        pool_ = std::make_unique<Workers>(workers);
    } catch (const std::system_error& e) {
        *pWhy = e.what();
        return false;
    }
    if (auth_) bcrypt_ = std::make_unique<asio::thread_pool>(1);
    loopThreads_.emplace_back([this] { ioc_.run(); });
    return true;
}

void HttpServer::Stop() {
    // The loop first, which alone gives the pools work; what they hold
    // runs out (its answers wait in the stopped loop and go with it).
    ioc_.stop();
    for (std::thread& t : loopThreads_) t.join();
    loopThreads_.clear();
    if (pool_) pool_->Join();
    if (bcrypt_) bcrypt_->join();
}

void HttpServer::Accept(size_t iAcceptor) {
    acceptors_[iAcceptor]->async_accept([this, iAcceptor](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted) return;
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec.value() == ENFILE) {
            // Out of descriptors: one held by an idle client goes, then
            // the accept is tried again.
            MakeRoom();
            retry_->expires_after(kAcceptRetry);
            retry_->async_wait([this, iAcceptor](beast::error_code) { Accept(iAcceptor); });
            return;
        }
        if (!ec) Admit(std::move(socket));
        Accept(iAcceptor);
    });
}

void HttpServer::Admit(tcp::socket socket) {
    if (connections_.size() >= limits_.maxConnections && !MakeRoom()) {
        // Every connection is at work on a request: the new one waits its
        // turn elsewhere.
        beast::error_code ec;
        socket.close(ec);
        return;
    }
    beast::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    std::string source = ec ? std::string("?") : peer.address().to_string();
    if (tls_) {
        auto s = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(this, std::move(source),
                                                                                 std::move(socket), *tls_);
        s->Run();
    } else {
        auto s = std::make_shared<Session<beast::tcp_stream>>(this, std::move(source), std::move(socket));
        s->Run();
    }
}

bool HttpServer::MakeRoom() {
    // The longest-waiting for a request; else the answer that its client
    // has taken the longest to read. One at work is never closed.
    using State = Connection::State;
    for (State state : {State::kWaiting, State::kWriting}) {
        Connection* oldest = nullptr;
        for (Connection* c : connections_)
            if (c->state() == state && (oldest == nullptr || c->since() < oldest->since())) oldest = c;
        if (oldest != nullptr) {
            oldest->Close();
            return true;
        }
    }
    return false;
}

Handler HttpServer::InPool(std::function<HttpResponse(const HttpRequest&)> work) {
    return [this, work = std::move(work)](const HttpRequest& request, Respond respond) {
        if (limits_.maxRequests != 0 && inFlight_ >= limits_.maxRequests) {
            respond(TextResponse(503, "Limit of concurrent requests reached (" + std::to_string(limits_.maxRequests) +
                                          "), try again later."));
            return;
        }
        ++inFlight_;
        pool_->Post([this, work, request, respond = std::move(respond)]() mutable {
            HttpResponse r = work(request);
            CompressFor(request, &r);
            asio::post(ioc_, [this, r = std::move(r), respond = std::move(respond)]() mutable {
                --inFlight_;
                respond(std::move(r));
            });
        });
    };
}

void HttpServer::Authenticate(const HttpRequest& request, std::function<void(bool)> done) {
    if (!request.fCredentials) return done(false);
    const int known = auth_->Known(request.user, request.password);
    if (known >= 0) return done(known == 1);
    auto& queue = waiting_[request.source];
    if (queue.size() >= kBcryptWaitingPerClient) return done(false);
    if (queue.empty()) turns_.push_back(request.source);
    queue.emplace_back(request, std::move(done));
    NextBcrypt();
}

void HttpServer::NextBcrypt() {
    if (fBcryptBusy_ || turns_.empty()) return;
    const std::string source = turns_.front();
    turns_.pop_front();
    auto found = waiting_.find(source);
    auto job = std::move(found->second.front());
    found->second.pop_front();
    if (found->second.empty()) {
        waiting_.erase(found);
    } else {
        turns_.push_back(source);
    }
    fBcryptBusy_ = true;
    asio::post(*bcrypt_, [this, job = std::move(job)]() mutable {
        const bool fOk = auth_->Check(job.first.user, job.first.password);
        asio::post(ioc_, [this, fOk, done = std::move(job.second)]() {
            fBcryptBusy_ = false;
            done(fOk);
            NextBcrypt();
        });
    });
}

}  // namespace bmcexport
