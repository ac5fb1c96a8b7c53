// The register map: a table of good maps and what each gives the device, a table of bad maps
// and the line and reason each is refused with, and the saved tables read back.
#include "cmd/cvl-sim/sim_map.h"

#include <gtest/gtest.h>
