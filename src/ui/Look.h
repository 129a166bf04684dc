#pragma once
// Fonts and colours of the windows.

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QString>

namespace tarvex {

inline constexpr int kCaptionPx = 13;  // group-box captions and buttons
inline constexpr int kControlPx = 12;  // labels, edit boxes, combo boxes, check boxes

// Arial, or the font with its metrics where it is missing (see InstallFontSubstitutes).
QFont ArialFont(int pixelSize, bool bold = false);
// "Courier New" for the monitor.
QFont CourierFont(int pixelSize);
// Arial -> Liberation Sans, Courier New -> Liberation Mono, the about box's
// Korean face -> a NanumGothic face. Safe to call more than once.
void InstallFontSubstitutes();

// The application's title: error boxes and the task bar.
inline constexpr const char* kApplicationTitle = "Tarvex";

// The program icon: a chip.
QIcon ProgramIcon();

inline const QColor kBlue{0x00, 0x00, 0xFF};   // clBlue
inline const QColor kRed{0xFF, 0x00, 0x00};    // clRed
inline const QColor kLime{0x00, 0xFF, 0x00};   // clLime
inline const QColor kCream{0xFF, 0xFB, 0xF0};  // clCream

}  // namespace tarvex
