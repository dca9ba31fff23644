/* Scratch blocks from the system allocator, released together on every path. */
#ifndef VEXAL_SCRATCH_HPP
#define VEXAL_SCRATCH_HPP

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace vexal {

// Up to N blocks; a count of 0 or less still takes one element, so a
// successful allocation is never null. A failed one returns null and leaves
// ok() false.
template <int N> class scratch {
    void *p_[N] = {};
    int k_ = 0;
    bool ok_ = true;

    template <class T> T *block(long long count, bool zeroed) {
        const size_t c = count > 0 ? (size_t)count : 1;
        void *q = nullptr;
        if (k_ < N && c <= SIZE_MAX / sizeof(T))
            q = zeroed ? std::calloc(c, sizeof(T)) : std::malloc(c * sizeof(T));
        if (!q) {
            ok_ = false;
            return nullptr;
        }
        p_[k_++] = q;
        return static_cast<T *>(q);
    }

  public:
    scratch() = default;
    scratch(const scratch &) = delete;
    scratch &operator=(const scratch &) = delete;
    ~scratch() {
        for (int i = 0; i < k_; ++i) std::free(p_[i]);
    }
    template <class T> T *take(long long count) { return block<T>(count, false); }
    // The same, filled with zero bytes.
    template <class T> T *take_zeroed(long long count) { return block<T>(count, true); }
    bool ok() const { return ok_; }
};

}  // namespace vexal

#endif
