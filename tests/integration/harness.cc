/*
 * Starts the tollmark binary and talks to it for the integration tests. TempDir gives each run its
 * own folder, and Process forks and execs the binary with a small built environment, sending its
 * standard output and error stream to files in that folder, which out(), err() and wait_for_out()
 * re-read. run_to_end ties the two together for a run that ends by itself. fetch and
 * fetch_streamed make one libcurl request each, filling an HttpAnswer through a header callback
 * and a body callback, and wait_until_serving polls "/health" with them.
 */
#include "harness.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "loopback_port.h"

namespace tollmark::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place, so the pattern's own buffer becomes the
  // folder's path.
  std::string pattern = (fs::temp_directory_path() / "tollmark-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing, also when the folder is already
  // gone.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void TempDir::write(const std::string& relative, const std::string& text) const {
  fs::path target = fs::path(path_) / relative;
  // For "a/b/c.yaml" this creates a and a/b first; for a name without folders the parent is the
  // temporary folder itself.
  fs::create_directories(target.parent_path());
  std::ofstream(target, std::ios::binary) << text;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool file_exists(const std::string& path) {
  return fs::exists(path);
}

namespace {

int listen_on_loopback(unsigned short* port) {
  // SOCK_CLOEXEC keeps a held port out of any binary the test later starts, so only the test
  // process holds it.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  address.sin_port = 0;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 16) != 0) {
    throw std::runtime_error(std::string("no loopback port: ") + std::strerror(errno));
  }
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

unsigned short free_port() {
  return unused_loopback_port();
}

HeldPort::HeldPort() {
  // The socket stays listening until the destructor, so the port stays taken for the object's
  // whole life.
  fd_ = listen_on_loopback(&port_);
}
HeldPort::~HeldPort() {
  close(fd_);
}

Process::Process(const ProcessOptions& options, const std::string& output_dir)
    : out_path_(output_dir + "/.stdout"), err_path_(output_dir + "/.stderr") {
  std::vector<std::string> env_strings;
  // The environment is built in layers: these two, then the sanitizer options, then options.env
  // overriding them, then options.unset removing names. For env {NO_COLOR=1} and unset {HOME}, the
  // child gets PATH and NO_COLOR.
  std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}, {"HOME", output_dir}};
  // Sanitizer builds need their options in the child too.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  for (const auto& [name, value] : options.env) env[name] = value;
  for (const auto& name : options.unset) env.erase(name);
  // std::map iterates by name, so the child's environment comes out sorted.
  for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);

  std::vector<std::string> words{TOLLMARK_BINARY};
  words.insert(words.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // argv and envp point into words and env_strings, which must stay alive until execve in the
  // child.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Both files are opened before fork so the child can dup2 them onto 1 and 2; O_CLOEXEC closes
  // the original descriptors at exec, and O_TRUNC empties output from an earlier run in the same
  // folder.
  int out_fd = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err_fd = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    int null_fd = open("/dev/null", O_RDONLY);
    // When open returns 0, standard input was closed and /dev/null is already on 0, so it is
    // neither duplicated nor closed.
    if (null_fd > 0) {
      dup2(null_fd, 0);
      close(null_fd);  // not the binary's to hold
    }
    // Each failing child step has its own exit code (126 chdir, 125 setrlimit, 127 execve), which
    // wait_exit reports as the exit code.
    if (chdir(options.cwd.c_str()) != 0) _exit(126);
    if (options.open_files) {
      // Set only in the child after fork, so the test keeps its own limit, while the binary
      // inherits this one across execve.
      const rlimit limit{options.open_files->soft, options.open_files->hard};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(125);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent's copies are closed on every path, the fork failure included, before it throws.
  close(out_fd);
  close(err_fd);
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

Process::~Process() {
  kill();
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds timeout) {
  // The exit code is cached because a process that has been reaped cannot be waited for a second
  // time.
  if (exit_code_) return exit_code_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    // WNOHANG with a 10 ms sleep lets the loop stop at the deadline instead of blocking.
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // A process killed by SIGKILL (9) gives 137.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

void Process::kill() {
  // Nothing is sent once the process is reaped or when fork never made one; the wait afterwards
  // reaps it, so no zombie is left.
  if (exit_code_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  wait_exit(10s);
}

std::vector<std::string> Process::descriptors() const {
  std::vector<std::string> targets;
  std::error_code ec;
  // The error_code forms give an empty or partial list, not an exception, when the process ends
  // while being listed.
  for (fs::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code gone;  // closed since it was listed
    fs::path target = fs::read_symlink(it->path(), gone);
    if (!gone) targets.push_back(target.string());
  }
  return targets;
}

std::string Process::out() const {
  return read_file(out_path_);
}
std::string Process::err() const {
  return read_file(err_path_);
}

bool Process::wait_for_out(const std::string& text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The whole file is re-read each round, so text that arrives over several writes is found once
  // it is complete.
  while (out().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

Finished run_to_end(const ProcessOptions& options) {
  // output is declared before process, so the process is killed and reaped before its folder is
  // removed.
  TempDir output;
  Process process(options, output.path());
  Finished finished;
  // -1 means it still ran after 20 s; the destructor of process then kills it.
  finished.exit_code = process.wait_exit(20s).value_or(-1);
  finished.out = process.out();
  finished.err = process.err();
  return finished;
}

std::vector<std::string> HttpAnswer::values(const std::string& name) const {
  std::vector<std::string> found;
  for (const auto& [n, v] : headers)
    if (n == name) found.push_back(v);
  return found;
}

std::optional<std::string> HttpAnswer::header(const std::string& name) const {
  auto found = values(name);
  if (found.empty()) return std::nullopt;
  return found.front();
}

const char* protocol_name(Protocol protocol) {
  return protocol == Protocol::Http1 ? "HTTP/1.1" : "HTTP/2";
}

std::string protocol_test_name(const ::testing::TestParamInfo<Protocol>& info) {
  return info.param == Protocol::Http1 ? "Http1" : "Http2PriorKnowledge";
}

namespace {

size_t collect_header(char* data, size_t size, size_t count, void* user) {
  auto* answer = static_cast<HttpAnswer*>(user);
  // libcurl calls this once per header line, its CR LF included, which is stripped here.
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.starts_with("HTTP/")) {
    // A status line begins each answer, so only the last answer's headers are kept.
    answer->headers.clear();  // a new answer (after a 100 Continue, say)
    return size * count;
  }
  size_t colon = line.find(':');
  // Lines with no colon, such as the empty line that ends the headers, are skipped.
  if (colon == std::string::npos) return size * count;
  std::string name = line.substr(0, colon);
  // "Retry-After-Ms: 1500" is stored as ("retry-after-ms", "1500").
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t start = line.find_first_not_of(' ', colon + 1);
  answer->headers.emplace_back(name, start == std::string::npos ? "" : line.substr(start));
  // Returning anything other than the full size would make libcurl abort the transfer.
  return size * count;
}

struct CurlGlobal {
  // curl_global_init must run once before the first handle is made; as a function-local static in
  // fetch_streamed it runs on the first call only.
  CurlGlobal() { curl_global_init(CURL_GLOBAL_ALL); }
};

}  // namespace

namespace {

struct StreamedBody {
  HttpAnswer* answer;
  const std::function<bool(std::string_view)>* on_chunk;
};

size_t pass_body(char* data, size_t size, size_t count, void* user) {
  auto* streamed = static_cast<StreamedBody*>(user);
  std::string_view chunk(data, size * count);
  // The chunk is appended before on_chunk sees it, so the body also holds the chunk on which the
  // transfer was aborted.
  streamed->answer->body.append(chunk);
  // fetch passes an empty function, which is checked first; returning 0 makes libcurl end with a
  // write error, which lands in answer.error.
  if (*streamed->on_chunk && !(*streamed->on_chunk)(chunk)) return 0;
  return size * count;
}

}  // namespace

HttpAnswer fetch(Protocol protocol, const std::string& method, const std::string& url,
                 const std::vector<std::string>& request_headers,
                 const std::optional<std::string>& body) {
  return fetch_streamed(protocol, method, url, request_headers, body, {});
}

HttpAnswer fetch_streamed(Protocol protocol, const std::string& method, const std::string& url,
                          const std::vector<std::string>& request_headers,
                          const std::optional<std::string>& body,
                          const std::function<bool(std::string_view)>& on_chunk,
                          std::chrono::milliseconds timeout) {
  static CurlGlobal global;
  HttpAnswer answer;
  StreamedBody streamed{&answer, &on_chunk};
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(
      curl, CURLOPT_HTTP_VERSION,
      protocol == Protocol::Http1 ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
  // "*" keeps proxy variables in the environment from diverting requests to the loopback address.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, pass_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &streamed);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer);
  if (body) {
    // libcurl reads this buffer during perform without copying it, and with the size set the body
    // may hold zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  curl_slist* headers = nullptr;
  for (const auto& h : request_headers) headers = curl_slist_append(headers, h.c_str());
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  CURLcode code = curl_easy_perform(curl);
  // The status of an answer whose body failed is known too.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  long version = 0;
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version);
  // libcurl's constants become 2 and 11; any other value, 0 when no answer came, passes through
  // unchanged.
  answer.http_version = version == CURL_HTTP_VERSION_2_0   ? 2
                        : version == CURL_HTTP_VERSION_1_1 ? 11
                                                           : version;
  if (code != CURLE_OK) answer.error = curl_easy_strerror(code);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return answer;
}

bool wait_until_serving(unsigned short port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  // A refused connection gives status 0, so the loop goes on until the deadline.
  while (fetch(Protocol::Http1, "GET", url).status != 200) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string config_text(unsigned short port, const std::string& extra) {
  return "server:\n  bind: \"127.0.0.1:" + std::to_string(port) + "\"\n" + extra;
}

Ran run(const std::string& command) {
  Ran ran;
  FILE* pipe = popen(command.c_str(), "r");
  // status stays -1 and out stays empty when no pipe could be opened.
  if (pipe == nullptr) return ran;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) ran.out.append(buffer, n);
  ran.status = pclose(pipe);
  return ran;
}

std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  // Each ' becomes '\'' (close the quote, an escaped quote, reopen), so "it's" gives 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string strip_colour(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A sequence runs from ESC [ to its first letter: "\x1b[1m" is skipped up to the m. An
    // unfinished sequence drops the rest of the text.
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t end =
          text.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", i + 2);
      if (end == std::string::npos) break;
      i = end;
      continue;
    }
    out += text[i];
  }
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops each '\n', so "a\nb\n" gives {"a", "b"} with no empty last line.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace tollmark::test
