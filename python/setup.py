"""Builds tavori's Python module with CMake, from the whole source tree one folder up.

setuptools only packages: CMake builds the module for the Python that runs this build
(sys.executable), so that a virtual environment gets a module for its own interpreter.
"""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE_ROOT = Path(__file__).resolve().parent.parent


def project_version():
    """The version that project() in the top-level CMakeLists.txt gives."""
    text = (SOURCE_ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(tavori VERSION ([0-9.]+)", text).group(1)


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = Path(self.build_temp).resolve() / "cmake"
        configure = [
            "cmake", "-S", str(SOURCE_ROOT), "-B", str(build_dir),
            f"-DPython_EXECUTABLE={sys.executable}",
            "-DCMAKE_BUILD_TYPE=Release",
            "-DTAVORI_PYTHON=ON",
            "-DTAVORI_TESTS=OFF",
            # The library goes inside the module, so that the wheel needs nothing beside it.
            "-DBUILD_SHARED_LIBS=OFF",
        ]
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 1))
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "_tavori", "-j", jobs], check=True)
        built = build_dir / "python" / "tavori" / Path(self.get_ext_filename(ext.name)).name
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(
    version=project_version(),
    packages=["tavori"],
    package_data={"tavori": ["py.typed", "_tavori.pyi"]},
    ext_modules=[CMakeExtension("tavori._tavori")],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
