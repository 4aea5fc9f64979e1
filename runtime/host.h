// The host interpreter's C API, included the way it must be: before any standard header.
#pragma once
#include <Python.h>
#include <frameobject.h>
