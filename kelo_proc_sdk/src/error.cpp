#include <kelo_proc_sdk/error.hpp>
