// Shared inside the security area only.
#pragma once

#include <korvi/fault.h>
#include <korvi/ndr.h>
#include <korvi/ntstatus.h>
