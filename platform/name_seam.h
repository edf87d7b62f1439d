// The seam where the model test of the replace steps in before each call
// that looks at, moves or removes a name in the folder's directory: there
// it plays another program that acts in that moment, fails the call, or
// ends the run. The programs link name_seam.cpp, where nothing happens; the
// test links its own definition in its place (platform/replace_model_test.cpp),
// and the linker then leaves this one out.
#pragma once

#include "platform/error.h"

namespace chronfold::platform {

enum class name_call { look, link, exchange, move, rename, remove, sync };

// The error that the call on `name` is to fail with, without being made,
// or 0 to make it.
error_code before_name_call(name_call call, const char* name);

}  // namespace chronfold::platform
