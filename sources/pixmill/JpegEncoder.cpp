#include <pixmill/pixmill.h>

#include <turbojpeg.h>

#include <climits>

namespace pixmill {

void encodeJpeg(std::vector<uint8_t>& out, Image<ColorRgb>& image, bool scaleDown)
{
	// With scaleDown the rows are read two apart, so only every second row
	// is encoded, at full width.
	const int64_t factor = scaleDown ? 2 : 1;
	const int64_t width = image.width();
	const int64_t height = image.height() / factor;
	const int64_t pitch = factor * width * 3;

	out.clear();
	if (image.rawData() == nullptr || width == 0 || height == 0 || pitch > INT_MAX || height > INT_MAX)
		return;

	tjhandle handle = tjInitCompress();
	if (handle == nullptr)
		return;

	unsigned char* jpeg = nullptr;
	unsigned long jpegSize = 0;
	const int result = tjCompress2(handle, image.rawData(), static_cast<int>(width), static_cast<int>(pitch),
		static_cast<int>(height), TJPF_RGB, &jpeg, &jpegSize, scaleDown ? TJSAMP_422 : TJSAMP_444, 75, TJFLAG_FASTDCT);

	if (result == 0 && jpeg != nullptr && jpegSize > 0)
		out.assign(jpeg, jpeg + jpegSize);

	tjDestroy(handle);
	tjFree(jpeg);
}

} // namespace pixmill
