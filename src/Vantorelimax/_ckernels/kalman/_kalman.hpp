/* The function table of the _kalman module: its three entry points, each
   defined in a source of its own (_kalman.cpp, _kalman_ekf.cpp,
   _kalman_ukf.cpp). */
#ifndef VEXAL_KALMAN_MODULE_HPP
#define VEXAL_KALMAN_MODULE_HPP

#include "_python/vexal_py.hpp"

namespace vexal::py::kalman {

extern const FunctionDef kKalmanDef; /* kalman_hot_loop */
extern const FunctionDef kEkfDef;    /* ekf_hot_loop */
extern const FunctionDef kUkfDef;    /* ukf_hot_loop */

}  // namespace vexal::py::kalman

#endif
