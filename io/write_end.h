#pragma once

namespace quillmere {

// A descriptor the parent gave, to write to as a plain client does on its own loop: never
// waiting for a reader where that can be had. A socket is told so at each send; a pipe gets a
// non-blocking description of its own, so the parent's end keeps its flags; anything else (a
// file, a terminal, /dev/null) takes what it is given at once.
class WriteEnd {
 public:
  enum class Mode { blocking, nonBlocking, socket };

  explicit WriteEnd(int fd);
  ~WriteEnd();
  WriteEnd(const WriteEnd&) = delete;
  WriteEnd& operator=(const WriteEnd&) = delete;

  int fd() const { return fd_; }
  Mode mode() const { return mode_; }

 private:
  int fd_;
  int own_ = -1;  // the pipe's description of our own, when one could be had
  Mode mode_ = Mode::blocking;
};

}  // namespace quillmere
