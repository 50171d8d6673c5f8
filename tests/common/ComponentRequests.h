#pragma once

// Records the component requests that reach the signal hub, from any
// thread, in the order they were made: those for every instance (-1), and
// those of one instance or its grabbers.

#include <utils/Components.h>
#include <utils/GlobalSignals.h>

#include <QObject>

#include <algorithm>
#include <mutex>
#include <ostream>
#include <utility>
#include <vector>

namespace testsupport {

struct ComponentRequest
{
	orvexium::Components component;
	bool enable;

	friend bool operator==(const ComponentRequest&, const ComponentRequest&) = default;
};

inline void PrintTo(const ComponentRequest& r, std::ostream* out)
{
	*out << orvexium::componentToIdString(r.component).toStdString() << (r.enable ? " on" : " off");
}

class ComponentRequestRecorder
{
public:
	// Records every component, or only those listed.
	explicit ComponentRequestRecorder(std::vector<orvexium::Components> only = {})
		: _only(std::move(only))
	{
		GlobalSignals* hub = GlobalSignals::getInstance();
		_connection = QObject::connect(hub, &GlobalSignals::SignalRequestComponent, hub,
			[this](orvexium::Components component, int instance, bool enable) {
				if (!_only.empty() && std::find(_only.begin(), _only.end(), component) == _only.end())
					return;
				std::lock_guard<std::mutex> lock(_mutex);
				_requests.push_back({ { component, enable }, instance });
			},
			Qt::DirectConnection);
	}

	~ComponentRequestRecorder() { QObject::disconnect(_connection); }

	ComponentRequestRecorder(const ComponentRequestRecorder&) = delete;
	ComponentRequestRecorder& operator=(const ComponentRequestRecorder&) = delete;

	// The requests for every instance.
	std::vector<ComponentRequest> requests() const
	{
		std::lock_guard<std::mutex> lock(_mutex);
		std::vector<ComponentRequest> everyInstance;
		for (const auto& [request, instance] : _requests)
		{
			if (instance == -1)
				everyInstance.push_back(request);
		}
		return everyInstance;
	}

	// Whether this request was made for this instance.
	bool requested(orvexium::Components component, int instance, bool enable) const
	{
		std::lock_guard<std::mutex> lock(_mutex);
		return std::any_of(_requests.begin(), _requests.end(), [&](const auto& made) {
			return made.first == ComponentRequest{ component, enable } && made.second == instance;
		});
	}

	void clear()
	{
		std::lock_guard<std::mutex> lock(_mutex);
		_requests.clear();
	}

	// The last `count` requests (all when there are fewer).
	std::vector<ComponentRequest> last(size_t count) const
	{
		const std::vector<ComponentRequest> all = requests();
		return std::vector<ComponentRequest>(all.end() - std::min(count, all.size()), all.end());
	}

private:
	const std::vector<orvexium::Components> _only;
	QMetaObject::Connection _connection;
	mutable std::mutex _mutex;
	std::vector<std::pair<ComponentRequest, int>> _requests;
};

} // namespace testsupport
