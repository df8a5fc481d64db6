#pragma once
// Test support for the HTTP client: a small Python HTTP(S) server on loopback, started per test
// suite, and an io_context with a few threads to run the client on.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/task.hpp"

extern char** environ;

namespace pelorin::http::testing {

inline const char* kServerScript = R"PY(
import http.server, socketserver, ssl, sys, threading, time, json, urllib.parse

written = {"endless": 0}
lock = threading.Lock()

class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass

    def send(self, code, body=b"", headers=()):
        self.send_response(code)
        for k, v in headers: self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD": self.wfile.write(body)

    def do_HEAD(self): self.do_GET()
    def do_PUT(self): self.do_POST()

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n).decode()
        if self.path.startswith("/see-other"):
            return self.send(303, headers=[("Location", "/echo")])
        out = {"method": self.command, "path": self.path, "body": body,
               "headers": {k.lower(): v for k, v in self.headers.items()}}
        self.send(200, json.dumps(out).encode(), [("Content-Type", "application/json")])

    def do_GET(self):
        u = urllib.parse.urlparse(self.path)
        q = dict(urllib.parse.parse_qsl(u.query))
        p = u.path
        if p == "/ok":
            return self.send(200, b"hello", [("X-Multi", "a"), ("X-Multi", "b"), ("Content-Type", "text/plain")])
        if p.startswith("/status/"):
            return self.send(int(p.split("/")[2]), b"status")
        if p == "/echo":
            out = {"method": self.command, "path": self.path, "body": "",
                   "headers": {k.lower(): v for k, v in self.headers.items()}}
            return self.send(200, json.dumps(out).encode(), [("Content-Type", "application/json")])
        if p.startswith("/redirect/"):
            n = int(p.split("/")[2])
            if n == 0: return self.send(200, b"arrived")
            return self.send(302, b"moved", [("Location", "/redirect/%d" % (n - 1))])
        if p == "/to":
            return self.send(int(q.get("code", "302")), b"", [("Location", q["url"])])
        if p == "/slow-head":
            time.sleep(int(q["ms"]) / 1000)
            return self.send(200, b"late")
        if p == "/slow-body":
            n, ms = int(q["n"]), int(q["ms"])
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            self.wfile.flush()
            for i in range(n):
                time.sleep(ms / 1000)
                self.wfile.write(b"x"); self.wfile.flush()
            return
        if p == "/stall":
            n = int(q["bytes"])
            self.send_response(200)
            self.send_header("Content-Length", str(n + 1000))
            self.end_headers()
            self.wfile.write(b"s" * n); self.wfile.flush()
            time.sleep(60)
            return
        if p == "/big":
            n = int(q["n"])
            if q.get("chunked"):
                self.send_response(200)
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                left = n
                while left > 0:
                    c = min(left, 65536)
                    self.wfile.write(b"%x\r\n" % c + b"b" * c + b"\r\n")
                    left -= c
                self.wfile.write(b"0\r\n\r\n")
                return
            return self.send(200, b"b" * n)
        if p == "/seq":
            # A finite counting body, written in small pieces.
            n = int(q["n"])
            data = b"".join(b"%08d" % i for i in range(n))
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            for i in range(0, len(data), 1000):
                self.wfile.write(data[i:i+1000])
            return
        if p == "/endless":
            self.send_response(200)
            self.send_header("Content-Type", "video/mp2t")
            self.send_header("Connection", "close")
            self.end_headers()
            block = b"\x47" + b"e" * 187
            block = block * 100
            try:
                while True:
                    self.wfile.write(block)
                    with lock: written["endless"] += len(block)
            except Exception:
                pass
            return
        if p == "/written":
            with lock: v = written["endless"]
            return self.send(200, str(v).encode())
        return self.send(404, b"none")

class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 512

srv = S(("127.0.0.1", 0), H)
if len(sys.argv) > 2:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print("PORT %d" % srv.server_address[1], flush=True)
srv.serve_forever()
)PY";

inline std::filesystem::path make_temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "pelorin-http-client-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// Runs a program with a fixed argument list and waits for it; returns its exit status.
inline int run_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct SelfSignedCert {
  std::filesystem::path cert;
  std::filesystem::path key;
};

inline SelfSignedCert make_self_signed_cert(const std::filesystem::path& dir) {
  SelfSignedCert c{dir / "cert.pem", dir / "key.pem"};
  int rc = run_program({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", c.key.string(),
                        "-out", c.cert.string()});
  if (rc != 0) throw std::runtime_error("openssl req failed");
  return c;
}

class ScriptServer {
 public:
  explicit ScriptServer(std::optional<SelfSignedCert> tls = std::nullopt) : tls_(tls.has_value()) {
    dir_ = make_temp_dir();
    auto script = dir_ / "server.py";
    std::ofstream(script) << kServerScript;
    std::vector<std::string> args{"python3", script.string()};
    if (tls) {
      args.push_back(tls->cert.string());
      args.push_back(tls->key.string());
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      throw std::runtime_error("cannot start python3");
    }
    std::string line;
    char ch;
    while (read(fds[0], &ch, 1) == 1 && ch != '\n') line += ch;
    close(fds[0]);
    if (!line.starts_with("PORT ")) throw std::runtime_error("test server did not start: " + line);
    port_ = std::stoi(line.substr(5));
  }
  ~ScriptServer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  bool tls_;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// An io_context run by a few threads, like the shared runtime.
class IoThreads {
 public:
  explicit IoThreads(std::size_t n = 4) : work_(ctx_.get_executor()) {
    for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~IoThreads() {
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }
  runtime::Executor executor() { return ctx_.get_executor(); }
  boost::asio::io_context& context() { return ctx_; }

  template <class T>
  T run(runtime::Task<T> task) {
    return boost::asio::co_spawn(ctx_, std::move(task), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace pelorin::http::testing
