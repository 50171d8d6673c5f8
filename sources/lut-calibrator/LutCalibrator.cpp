#include <lut-calibrator/LutCalibrator.h>

void LutCalibrator::CreateDefaultLut(const QString& rootPath)
{
	Q_UNUSED(rootPath);
}
