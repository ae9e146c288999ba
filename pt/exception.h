// pt::exception: thrown as a pointer to a heap object; whoever catches it
// deletes it. Nothing in the core throws one; the thread procedure knows how
// to catch it (pt/thread.h).
#ifndef KORVID_PT_EXCEPTION_H_
#define KORVID_PT_EXCEPTION_H_

#include "pt/string.h"
#include "pt/unknown.h"

namespace pt {

class exception : public unknown {
 public:
  explicit exception(const char* message);  // null gives an empty message
  explicit exception(const string& message);
  ~exception() override;

  // A copy of the message.
  virtual string text() const;

 private:
  string message;
};

}  // namespace pt

#endif  // KORVID_PT_EXCEPTION_H_
