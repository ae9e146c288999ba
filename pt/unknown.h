// pt::unknown, the root of the runtime's polymorphic classes.
#ifndef KORVID_PT_UNKNOWN_H_
#define KORVID_PT_UNKNOWN_H_

namespace pt {

// Holds no data and counts nothing; its one virtual operation is the
// destructor, so that derived objects can be deleted through it.
class unknown {
 public:
  unknown() = default;
  virtual ~unknown() = default;
};

}  // namespace pt

#endif  // KORVID_PT_UNKNOWN_H_
