// A header that only the network room may include.
#pragma once
