// Everything of the client library that a launcher uses, in one include:
// discovery, connecting, output and the two sequences. Kept for code written
// before these had headers of their own; new code includes what it uses.
#pragma once

#include <kelo_proc_sdk/connect.hpp>
#include <kelo_proc_sdk/discovery.hpp>
#include <kelo_proc_sdk/output.hpp>
#include <kelo_proc_sdk/sequences.hpp>
