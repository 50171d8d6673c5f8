/*
 * Default answers for the optional animation hooks: no LED data, no sound effect, no own image.
 */
#include <effects/AnimationBase.h>

bool AnimationBase::hasLedData(std::vector<ColorRgb>& /*ledColors*/)
{
	return false;
}

bool AnimationBase::isSoundEffect() const
{
	return false;
}

bool AnimationBase::hasOwnImage() const
{
	return false;
}

bool AnimationBase::getImage(Image<ColorRgb>& /*image*/)
{
	return false;
}
