/* Scratch blocks from the system allocator, released together on every path. */
#ifndef VEXAL_SCRATCH_HPP
#define VEXAL_SCRATCH_HPP

#include <cstddef>
#include <cstdlib>

namespace vexal_core {

// Up to N blocks; a count of 0 or less still takes one element, so a
// successful allocation is never null.
template <int N> class scratch {
    void *p_[N] = {};
    int k_ = 0;
    bool ok_ = true;

  public:
    scratch() = default;
    scratch(const scratch &) = delete;
    scratch &operator=(const scratch &) = delete;
    ~scratch() {
        for (int i = 0; i < k_; ++i) std::free(p_[i]);
    }
    template <class T> T *take(long long count) {
        const size_t c = count > 0 ? (size_t)count : 1;
        void *q = (k_ < N && c <= SIZE_MAX / sizeof(T)) ? std::malloc(c * sizeof(T)) : nullptr;
        if (!q) {
            ok_ = false;
            return nullptr;
        }
        p_[k_++] = q;
        return static_cast<T *>(q);
    }
    bool ok() const { return ok_; }
};

}  // namespace vexal_core

#endif
