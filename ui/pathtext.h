// Paths between the window's texts and the file layer, which takes UTF-8 on
// every platform (Windows included, where the local 8-bit code page would
// lose every character outside it).
#pragma once

#include <string>

#include <QByteArray>
#include <QString>

namespace zarn {

inline std::string PathOf(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

inline QString TextOfPath(const std::string& path) {
    return QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size()));
}

}  // namespace zarn
