/*
 * Starts a program through fork and execv with its standard error, and optionally its standard
 * output, sent to files, then polls for its exit with non-blocking waitpid until a deadline. Once
 * the child is reaped its exit status is kept in status_, so later calls to wait and stop return
 * it without calling waitpid again. stop sends SIGTERM, and SIGKILL only if the child outlives a
 * ten-second wait. The free helpers poll a TCP port until a connect succeeds, look for an IPv6
 * loopback address, read whole files and create a unique temporary directory.
 */
#include "child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace benchfw::test {
namespace {

using Clock = std::chrono::steady_clock;
// Pause between polls in wait and waitForPort, so a 100 ms bound gives about ten attempts.
constexpr auto kPollStep = std::chrono::milliseconds(10);

int openForWriting(const std::string& path) {
  // O_TRUNC starts each run with an empty file; O_CLOEXEC keeps these descriptors out of the
  // exec'd program except through the dup2 copies.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& stderrPath,
                           const std::string& stdoutPath) {
  // execv needs a null-terminated array of char pointers; these point into argv's strings, which
  // stay alive until execv runs.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int err = openForWriting(stderrPath);
  // An empty stdoutPath yields -1, and the child then sends stdout to the stderr file.
  const int out = stdoutPath.empty() ? -1 : openForWriting(stdoutPath);
  if (err < 0) throw std::runtime_error("cannot create " + stderrPath);
  // Both files are opened before fork so the child inherits them.
  pid_ = fork();
  if (pid_ == 0) {
    dup2(err, STDERR_FILENO);
    // Copies made by dup2 do not carry FD_CLOEXEC, so they survive execv while the originals
    // close.
    dup2(out >= 0 ? out : err, STDOUT_FILENO);
    execv(args[0], args.data());
    // Runs only when execv fails; _exit skips the parent's inherited atexit handlers and stdio
    // buffers, and wait then reports 127.
    _exit(127);
  }
  ::close(err);
  if (out >= 0) ::close(out);
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

ChildProcess::~ChildProcess() { stop(); }

std::optional<int> ChildProcess::wait(std::chrono::milliseconds bound) {
  // A cached status is returned at once; a child that was never started yields nullopt.
  if (status_ || pid_ < 0) return status_;
  const auto deadline = Clock::now() + bound;
  for (;;) {
    int raw = 0;
    const pid_t r = waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      // A child killed by SIGKILL (9) reads as 128 + 9 = 137.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return status_;
    }
    // r == 0 means the child is still running; r < 0 means waitpid failed, so there is nothing
    // more to wait for.
    if (r < 0 || Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollStep);
  }
}

int ChildProcess::stop() {
  if (pid_ < 0) return -1;
  if (!status_) {
    kill(pid_, SIGTERM);
    if (!wait(std::chrono::seconds(10))) {
      kill(pid_, SIGKILL);
      wait(std::chrono::seconds(10));
    }
  }
  // -1 when the child could not be reaped even after SIGKILL.
  return status_.value_or(-1);
}

bool waitForPort(std::uint16_t port, std::chrono::milliseconds bound, const std::string& host) {
  sockaddr_storage address{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  // Only numeric literals are accepted, IPv4 first; a host name yields false without any lookup.
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
  } else {
    return false;
  }
  const auto deadline = Clock::now() + bound;
  for (;;) {
    // Each attempt gets a fresh socket, since a socket whose connect failed is not reused.
    const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
    ::close(fd);
    if (ok) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollStep);
  }
}

bool hasIpv6Loopback() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  // The loop stops at the first IPv6 loopback entry.
  for (const ifaddrs* a = list; a && !found; a = a->ifa_next) {
    found = a->ifa_addr && a->ifa_addr->sa_family == AF_INET6 &&
            IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr);
  }
  freeifaddrs(list);
  return found;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::uint8_t> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // istreambuf_iterator skips no whitespace, so every byte is kept; a missing file gives an empty
  // vector.
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string makeTempDir(const std::string& tag) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/benchfw-" + tag + "-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so pattern then holds the created path; an unset or
  // empty TMPDIR falls back to /tmp.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

}  // namespace benchfw::test
