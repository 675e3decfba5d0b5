#include "engine_data.h"

EngineData::~EngineData() = default;
