#pragma once

// One calibration profile: the eight corner targets of the RGB cube and the
// colour-space settings. Cube mode maps a colour by trilinear interpolation
// between the corner targets; classic mode mixes the primaries and applies a
// colour temperature. Used only in the instance thread.

#include <led-strip/ChannelCalibration.h>
#include <led-strip/ColorSpaceCalibration.h>
#include <utils/ColorRgb.h>

#include <QJsonObject>
#include <QString>

#include <memory>

class ColorCalibration
{
public:
	// colorConfig is one element of the "channelAdjustment" array.
	ColorCalibration(quint8 instance, const QJsonObject& colorConfig);

	void applyCalibration(ColorRgb* color) const;

	// Changes the profile at run time; keys absent from the object keep their value.
	void updateConfig(const QJsonObject& adjustment);

	// Writes the profile in the form of the settings.
	void putJson(QJsonObject& adjustment) const;

	void setBackLightEnabled(bool enable);
	const QString& getId() const { return _id; }

private:
	void applyCube(ColorRgb& color) const;
	void applyClassic(ColorRgb& color) const;
	void updateCornerState();

	QString _id;

	// Corners of the cube; the first three are also the classic mode's primaries.
	ChannelCalibration _red;
	ChannelCalibration _green;
	ChannelCalibration _blue;
	ChannelCalibration _cyan;
	ChannelCalibration _magenta;
	ChannelCalibration _yellow;
	ChannelCalibration _white;
	ChannelCalibration _black;

	ColorSpaceCalibration _colorSpace;

	// Whether any corner differs from its default (cube mode takes the fast path otherwise).
	bool _anyCornerEnabled = false;
};
