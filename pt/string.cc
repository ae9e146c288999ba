#include "pt/string.h"

#include <stdint.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "pt/fatal.h"
#include "pt/string_block.h"

namespace pt {

namespace {

// The two 32-bit words in front of the characters.
struct strheader {
  std::atomic<int32_t> refcount;
  int32_t length;
};
static_assert(sizeof(strheader) == 8, "the header is two 32-bit words");
static_assert(std::atomic<int32_t>::is_always_lock_free, "the count lives in plain memory");

// The one representation of every empty string. Its count is never changed:
// copies of the empty string share no mutable state, and nothing frees it.
struct emptyblock {
  strheader header;
  char text[1];
};
emptyblock g_empty = {{{0}, 0}, {0}};

strheader* header(char* data) { return reinterpret_cast<strheader*>(data) - 1; }

// The process allocator, with the conventions of the runtime: a request for
// zero bytes allocates nothing, and freeing nothing does nothing.
void* memalloc(size_t bytes) {
  if (bytes == 0) return nullptr;
  void* block = std::malloc(bytes);
  if (block == nullptr) fatalerror(kErrNoMemory, "Not enough memory");
  return block;
}

void memfree(void* block) {
  if (block != nullptr) std::free(block);
}

}  // namespace

char* const emptystr = g_empty.text;

// Constructed ahead of the default priority, so that code run by other
// translation units' static initialisers already finds it empty.
__attribute__((init_priority(101))) const string nullstring;

int string::blocksize(int n) {
  // Wide enough for any int n; the result fits an int up to kMaxStringLength.
  const long long bytes = static_cast<long long>(n) + 9;
  if (bytes <= 16) return 16;
  if (bytes <= 32) return 32;
  if (bytes <= 2048) return static_cast<int>((bytes + 63) & ~63LL);
  return static_cast<int>((bytes + 4095) & ~4095LL);
}

char* stralloc(int n) {
  if (n < 1 || n > kMaxStringLength) fatalerror(kErrStringOverflow, "String overflow");
  strheader* h = static_cast<strheader*>(memalloc(static_cast<size_t>(string::blocksize(n))));
  new (h) strheader{{1}, n};
  char* data = reinterpret_cast<char*>(h + 1);
  data[n] = '\0';
  return data;
}

void strfree(char* data) {
  strheader* h = header(data);
  h->~strheader();
  memfree(h);
}

string::string() : data_(emptystr) {}

string::string(const char* s) : data_(emptystr) {
  const size_t n = s != nullptr ? std::strlen(s) : 0;
  if (n == 0) return;
  // A text too long for the header's length word is an overflow as well.
  data_ = stralloc(n > static_cast<size_t>(kMaxStringLength) ? -1 : static_cast<int>(n));
  std::memcpy(data_, s, n);
}

string::string(const string& other) : data_(other.data_) {
  if (data_ != emptystr) header(data_)->refcount.fetch_add(1);
}

// Self-assignment shares the same buffer and changes nothing.
string& string::operator=(const string& other) {  // NOLINT(bugprone-unhandled-self-assignment)
  if (data_ != other.data_) {
    if (other.data_ != emptystr) header(other.data_)->refcount.fetch_add(1);
    release();
    data_ = other.data_;
  }
  return *this;
}

string::~string() { release(); }

int string::length() const { return header(data_)->length; }

int string::refcount() const { return header(data_)->refcount.load(); }

void string::release() {
  if (data_ != emptystr && header(data_)->refcount.fetch_sub(1) == 1) strfree(data_);
  data_ = emptystr;
}

}  // namespace pt
