/*
 * Runs one blocking accept loop and answers requests through a handler shared by all connections.
 * serve moves each accepted socket into its own thread, where session repeats read, handler, write
 * and after-write callback until an error or a request without keep-alive. Handler calls can
 * overlap, so state they share needs its own guard.
 */
#include "beast_server.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace bench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

void session(tcp::socket socket, const Handler& handler) {
  // Lives as long as the connection: a read may take in bytes of the next request, which wait here
  // for the next round.
  boost::beast::flat_buffer buffer;
  boost::system::error_code ec;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(16u * 1024 * 1024);
    bhttp::read(socket, buffer, parser, ec);
    if (ec) break;
    const Request& req = parser.get();
    Response res{bhttp::status::ok, req.version()};
    std::function<void()> afterWrite;
    handler(req, res, afterWrite);
    res.keep_alive(req.keep_alive());
    // Sets Content-Length from the body, so it must follow the handler.
    res.prepare_payload();
    bhttp::write(socket, res, ec);
    if (afterWrite) afterWrite();
    if (ec || !res.keep_alive()) break;
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

int serve(std::uint16_t port, Handler handler) {
  try {
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    for (;;) {
      tcp::socket socket(ioc);
      acceptor.accept(socket);
      std::thread([s = std::move(socket), &handler]() mutable { session(std::move(s), handler); }).detach();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "serve: %s\n", e.what());
    return 1;
  }
}

std::uint16_t portArgument(int argc, char** argv, const char* usage) {
  const long port = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "usage: %s\n", usage);
    std::exit(2);
  }
  return static_cast<std::uint16_t>(port);
}

}  // namespace bench
