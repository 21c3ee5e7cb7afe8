#include "util/console.h"

#include <unistd.h>

#include <cerrno>

#include "util/sync.h"

namespace zovuduv::util {

struct ScopedConsoleCapture::State {
  Sink sink;
  State* previous = nullptr;
  mutable Mutex mu;
  std::string text ZV_GUARDED_BY(mu);
};

namespace {

Mutex g_mu;
// The innermost capture; null while output goes to the terminal.
ScopedConsoleCapture::State* g_capture ZV_GUARDED_BY(g_mu) = nullptr;

void WriteStdout(std::string_view text) ZV_REQUIRES(g_mu) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void Push(ScopedConsoleCapture::State* s) ZV_EXCLUDES(g_mu) {
  MutexLock lock(&g_mu);
  s->previous = g_capture;
  g_capture = s;
}

}  // namespace

void ConsoleWrite(std::string_view text) {
  // The sink runs under the lock so that a capture is never destroyed while in use; the
  // terminal write does so that a short write is continued before another text starts.
  MutexLock lock(&g_mu);
  if (g_capture != nullptr) {
    g_capture->sink(text);
    return;
  }
  WriteStdout(text);
}

ScopedConsoleCapture::ScopedConsoleCapture(Sink sink) : state_(std::make_unique<State>()) {
  state_->sink = std::move(sink);
  Push(state_.get());
}

ScopedConsoleCapture::ScopedConsoleCapture() : state_(std::make_unique<State>()) {
  State* s = state_.get();
  s->sink = [s](std::string_view text) {
    MutexLock lock(&s->mu);
    s->text.append(text);
  };
  Push(s);
}

ScopedConsoleCapture::~ScopedConsoleCapture() {
  MutexLock lock(&g_mu);
  // Captures normally end in reverse order of their creation; unlink this one wherever it is.
  for (State** p = &g_capture; *p != nullptr; p = &(*p)->previous) {
    if (*p == state_.get()) {
      *p = state_->previous;
      break;
    }
  }
}

std::string ScopedConsoleCapture::text() const {
  MutexLock lock(&state_->mu);
  return state_->text;
}

}  // namespace zovuduv::util
