#pragma once
// Departments and tax rates: read a page of either table, write departments. No transaction handle, no
// time-out. The two "Ex" readers are registered generic handlers with an offset byte for paging.
#include "device/dll_bridge.hpp"

namespace tsb::shapes {

using device::ShapeSpec;

extern const ShapeSpec sigGetDepts;
extern const ShapeSpec sigGetTaxRates;
extern const ShapeSpec sigSetDepts;

// Registered for Json_FP3_GetTaxRates_Ex with "GetTaxRatesEx" and Json_FP3_GetDepartments_Ex with
// "GetDeptsEx"; each always calls its own export.
extern const ShapeSpec runGetTaxRatesEx;
extern const ShapeSpec runGetDepartmentsEx;

}  // namespace tsb::shapes
