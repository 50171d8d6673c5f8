// The translation unit that builds the precompiled Qt headers (cmake/pch.h).
