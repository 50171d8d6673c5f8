#pragma once

// The table "meta": the identity of this installation, a UUID made once and kept.

#include <db/DBManager.h>

class MetaTable : public DBManager
{
public:
	MetaTable();

	// The stored UUID; made from the first non-loopback network adapter and
	// stored on first use.
	QString getUUID();
};
