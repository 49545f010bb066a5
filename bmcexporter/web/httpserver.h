// httpserver: bmcexporter's HTTP server, one event loop for every
// connection, so that no client, however slow or idle, holds up another.
//
//   bmcexport::HttpServer server(limits, tlsContextOrNull, authOrNull);
//   server.router().Add("GET", "/", handler);                  // answered on the loop
//   server.router().Add("GET", "/metrics", server.InPool(work));  // on a worker
//   server.Start(std::move(listeners));  // the threads start here
//   ...
//   server.Stop();                       // within moments; work in the pool must end soon
//
// Each connection is bounded by WebLimits: its headers (and TLS handshake)
// must arrive within headerTimeoutMs of it opening or of its first byte,
// a kept-alive connection may wait idleTimeoutMs, an answer must be taken
// within writeTimeoutMs. Past maxConnections the connection idle the
// longest is closed for the new one (none idle: the one whose client has
// been slowest to take its answer). Work runs on a thread of its own
// (workers.h: one for each piece in flight, so that work waiting on a
// silent BMC holds up no other); past maxRequests pieces in flight a
// request is answered 503 at once.
//
// With basic auth every path asks for credentials. Remembered outcomes are
// answered on the loop; a bcrypt computation runs on a thread of its own,
// one at a time, taking each client address in turn, with few waiting per
// address: a client guessing passwords delays itself, not others.
#ifndef VANTIX_BMCCACHE_EXPORTER_HTTPSERVER_H
#define VANTIX_BMCCACHE_EXPORTER_HTTPSERVER_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "http.h"
#include "listen.h"
#include "webconfig.h"
#include "weblimits.h"
#include "workers.h"

struct ssl_ctx_st;

namespace bmcexport {

class HttpServer {
public:
    // tls: null for plain HTTP; taken with a reference of its own.
    HttpServer(const WebLimits& limits, ssl_ctx_st* tls, std::shared_ptr<BasicAuth> auth);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    Router& router() { return router_; }

    // Headers on every answer, refusals and 401s included (the web
    // configuration's http_server_config.headers); before Start.
    void SetHeaders(std::vector<std::pair<std::string, std::string>> headers) { headers_ = std::move(headers); }

    // A handler that runs work on a worker thread, counted against
    // maxRequests.
    Handler InPool(std::function<HttpResponse(const HttpRequest&)> work);

    // Serves the listeners from now on; false with the reason when one
    // cannot be taken.
    bool Start(std::vector<Listener> listeners, std::string* pWhy);
    void Stop();

    // One connection: its place among the others, and how long it has
    // waited for a request. Used on the loop only.
    class Connection;

private:
    class AuthQueue;
    template <class Stream>
    class Session;
    friend class Connection;

    void Accept(size_t iAcceptor);
    void Admit(boost::asio::ip::tcp::socket socket);
    bool MakeRoom();
    void Authenticate(const HttpRequest& request, std::function<void(bool)> done);
    void NextBcrypt();

    WebLimits limits_;
    std::shared_ptr<BasicAuth> auth_;
    Router router_;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::size_t maxWorkers_;
    std::list<Connection*> connections_;  // on the loop only
    std::uint32_t inFlight_ = 0;          // on the loop only
    // Credentials waiting for bcrypt, by client address, taken in turn.
    std::map<std::string, std::deque<std::pair<HttpRequest, std::function<void(bool)>>>> waiting_;
    std::deque<std::string> turns_;
    bool fBcryptBusy_ = false;
    std::unique_ptr<Workers> pool_;
    std::unique_ptr<boost::asio::thread_pool> bcrypt_;
    std::vector<std::thread> loopThreads_;
    // Last, so that it goes first: the connections its handlers hold still
    // find the rest of the server.
    std::unique_ptr<boost::asio::ssl::context> tls_;
    boost::asio::io_context ioc_{1};
    std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors_;
    std::unique_ptr<boost::asio::steady_timer> retry_;
};

}  // namespace bmcexport

#endif
