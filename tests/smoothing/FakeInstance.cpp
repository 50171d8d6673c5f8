/*
 * Records reported component states and counts update requests for the tests.
 */
#include "FakeInstance.h"

void FakeInstance::setNewComponentState(orvexium::Components component, bool state)
{
	componentStates.emplace_back(component, state);
}

void FakeInstance::update()
{
	++updateRequests;
}
