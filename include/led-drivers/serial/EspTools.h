#pragma once

// The handshake with boards running the OrvexSerial firmware family (ESP8266,
// ESP32, Pico): the hello and goodbye frames, the board reset over DTR/RTS and
// the wait for the firmware's banner. Runs blocking in the LED device thread.

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>

class Logger;
class QSerialPort;
class QSerialPortInfo;

namespace EspTools {

constexpr int ESP_FRAME_SIZE = 14;

const std::array<uint8_t, ESP_FRAME_SIZE>& helloFrame();
const std::array<uint8_t, ESP_FRAME_SIZE>& goodbyeFrame();

// The banner as text: bytes other than newline, ' '..'Z' and 'a'..'z' are
// dropped, newlines become spaces, the ends are trimmed.
QString cleanBanner(const QByteArray& incoming);

bool isFirmwareBanner(const QString& text);

// Resets the board (or, for boards that must not be reset, sends the hello
// frame) and waits up to a second for the firmware's banner; the result is
// logged. Blocks the calling thread.
void initializeEsp(QSerialPort& port, const QSerialPortInfo& info, Logger* log, bool forceSerialDetection);

} // namespace EspTools
