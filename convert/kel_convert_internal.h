// Helpers shared by the conversion units; not exported.
#pragma once

// Sample widths in bytes that the volume stage scales (signed 8, 16, 32 bit).
inline bool KelVolumeWidthSupported(int width) { return width == 1 || width == 2 || width == 4; }
