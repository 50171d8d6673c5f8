// The program's entry: the build's own description, then the start-up steps.

#include <orvexium/BuildInfo.h>
#include <orvexium/StartUp.h>

int main(int argc, char** argv)
{
	return StartUp::run(argc, argv,
		{ ORVEXIUM_VERSION, ORVEXIUM_BUILD_DESCRIPTION, ORVEXIUM_BUILD_DATE, ORVEXIUM_BUILD_TIME });
}
