#pragma once
// Detector full-energy efficiency models.

// Efficiency at `energy` keV; a result of exactly 0 means the model gives
// none at that energy.
typedef float (*effi_fn)(int energy);

// A 3 x 3 inch NaI detector behind steel: 0 below 51 keV and above 2699 keV.
float effi_nai3x3_steel(int energy);
