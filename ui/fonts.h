#pragma once

// The layout names the Windows fonts "MS Sans Serif" and "Arial". Linux has neither: point them at
// Liberation Sans (metric-compatible with Arial), or DejaVu Sans where that is missing, so captions keep
// the widths the layout was drawn for. Call once, after the application object exists, before any window.
void installFontSubstitutions();
