#pragma once
// The skeleton both reference servers share: a listening socket on 127.0.0.1, one detached thread per
// connection, synchronous Beast reads and writes with keep-alive. It has no shutdown; the script ends the
// process. Kept apart from the bridge's server so that the references measure only what they name.
#include <cstdint>
#include <functional>

#include <boost/beast/http.hpp>

namespace bench {

namespace bhttp = boost::beast::http;
using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;

// Fills the answer; `afterWrite` (when set) runs once the answer is on the wire.
using Handler = std::function<void(const Request&, Response&, std::function<void()>& afterWrite)>;

// Serves on 127.0.0.1:`port` until the process is killed; returns 1 when the port cannot be bound.
int serve(std::uint16_t port, Handler handler);

// The port named by argv[1]; exits with a usage line when there is none.
std::uint16_t portArgument(int argc, char** argv, const char* usage);

}  // namespace bench
