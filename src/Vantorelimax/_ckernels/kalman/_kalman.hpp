/* The function table of the _kalman module: its three entry points, each
   defined in a source of its own (_kalman.cpp, _kalman_ekf.cpp,
   _kalman_ukf.cpp). */
#ifndef VEXAL_KALMAN_MODULE_HPP
#define VEXAL_KALMAN_MODULE_HPP

#include "_python/vexal_py.hpp"

#include <initializer_list>

namespace vexal::py::kalman {

extern const FunctionDef kKalmanDef; /* kalman_hot_loop */
extern const FunctionDef kEkfDef;    /* ekf_hot_loop */
extern const FunctionDef kUkfDef;    /* ukf_hot_loop */

/* One dimension of a filter call (n, m, k, ...) and the arrays that carry it.
   The call defines it once (an item of nmk, a `shape` read, the extent of one
   array), and every array that carries it votes for the extent it has there.
   Its value is the extent most arrays share, the defined one on a tie: when
   the array or item that defines the dimension is the odd one out, the shape
   checks against value() blame it, not the arrays that agree with each other. */
class Dimension {
  public:
    /* A dimension that must be at least `min` takes no vote below it. */
    explicit Dimension(i64 defined, i64 min = INT64_MIN) : defined_(defined), min_(min) {}
    /* The extents of v on `axes` vote for their value when they are equal; an
       array whose extents there differ votes for none. */
    void vote(const View &v, std::initializer_list<int> axes, const char *arg);
    i64 value() const;
    i64 defined() const { return defined_; }
    /* ValueError "<source> is <defined>, expected <value>, the <symbol> of
       <the arrays that agree on value>" when the defined value lost the vote;
       0 when it holds. */
    int require_defined(const char *source, const char *symbol) const;

  private:
    struct Vote {
        i64 value;
        const char *arg;
    };
    i64 defined_, min_;
    Vote votes_[8];
    int n_ = 0;
    int count(i64 v) const;
};

}  // namespace vexal::py::kalman

#endif
