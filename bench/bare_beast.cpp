// The plainest Beast server: every request, whatever its method or target, gets the same fixed JSON answer
// read once from a file at start-up. It shows what HTTP over a thread per connection costs by itself.
#include <fstream>
#include <iterator>
#include <string>

#include "beast_server.hpp"

int main(int argc, char** argv) {
  const std::uint16_t port = bench::portArgument(argc, argv, "bare_beast PORT ANSWER_FILE");
  std::ifstream in(argc > 2 ? argv[2] : "", std::ios::binary);
  const std::string answer{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (answer.empty()) return 2;
  return bench::serve(port, [&answer](const bench::Request&, bench::Response& res, std::function<void()>&) {
    res.set(bench::bhttp::field::content_type, "application/json");
    res.body() = answer;
  });
}
