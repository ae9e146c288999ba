// pt::string: the small reference-counted string that carries a
// pt::exception's message.
#ifndef KORVID_PT_STRING_H_
#define KORVID_PT_STRING_H_

namespace pt {

// One pointer to the first character of a shared, NUL-terminated buffer. The
// buffer is preceded by two 32-bit signed integers: the reference count, then
// the length (the NUL not counted). Copies share the buffer and change the
// count atomically; the last copy to go frees it. Every empty string points at
// the one static representation, emptystr, which is never freed.
class string {
 public:
  string();               // empty
  string(const char* s);  // NOLINT(google-explicit-constructor): null or "" gives the empty string
  string(const string& other);
  string& operator=(const string& other);
  ~string();

  const char* c_str() const { return data_; }
  operator const char*() const { return data_; }  // NOLINT(google-explicit-constructor)
  int length() const;
  // The number of strings sharing this buffer (1 for a sole owner); the empty
  // representation reports whatever its static count holds.
  int refcount() const;

  // Bytes of the heap block that holds a string of n characters: n + 9
  // rounded up (16, 32, the next multiple of 64 up to 2048, then of 4096).
  static int blocksize(int n);

 private:
  void release();
  char* data_;
};

// The shared representation of every empty string.
extern char* const emptystr;
// A global empty string, ready before the program's own start-up code runs.
extern const string nullstring;

}  // namespace pt

#endif  // KORVID_PT_STRING_H_
