// ReadContext: what one representation call passes down to every plan, through nested serializers.
#pragma once

#include <Python.h>

#include <cstdint>

#include "config/config.hpp"

namespace repr {

// Passed unchanged down one representation call, through nested serializers.
struct ReadContext {
  const config::Config& config;
  PyObject* current_tz;  // borrowed; nullptr when the caller passed none or None
  // The serializer instance whose fields the plans stand for (borrowed; nullptr when the caller passed
  // none): "method_of" plans look their method up on it. It is the served instance only at the level
  // of the plans it was given with; nested plans run without one.
  mutable PyObject* served = nullptr;
  // The last target zone a datetime was shown in that keeps one UTC offset, with that offset, and the
  // last zoneinfo zone found to change its offset: the zone objects of one call (a plan's zone,
  // current_tz) outlive the call, so their address identifies them.
  mutable PyObject* offset_zone = nullptr;
  mutable int64_t offset_zone_micros = 0;
  mutable PyObject* varying_zone = nullptr;
};

}  // namespace repr
