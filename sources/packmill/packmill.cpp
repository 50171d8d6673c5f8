#include <packmill/packmill.h>

const char* packmillVersion()
{
	return "1";
}
