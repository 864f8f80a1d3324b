"""korvel.utils"""
